// JSON with the system's rules: members written in the order a record declares them,
// compact output, <, > and & escaped, optional omission of empty members; on reading,
// unknown members are ignored, missing ones stay zero, and member names match without
// regard to letter case when no exact match exists.
//
// A record takes part by declaring its members next to it (found by argument-dependent
// lookup):
//
//   struct Hello { std::string t; std::string device_code; };
//   constexpr auto json_fields(std::type_identity<Hello>) {
//     using namespace base::json;
//     return std::tuple{field("t", &Hello::t), field("device_code", &Hello::device_code, kOmitEmpty)};
//   }
//
// The parser itself lives in json.cpp, so this header stays light.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orbivane::base::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in their order; a parsed object keeps duplicates (the last one counts).
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(unsigned u) : v_(std::uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_number() const { return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kFloat; }

  // Typed access; nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // A number that is an integer within T's range.
  template <class T>
  std::optional<T> as_integer() const;
  std::optional<double> as_double() const;

  // The member named key of an object: the last exact match, else the last match
  // that ignores ASCII letter case; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  // Kind name as error texts say it: "null", "bool", "number", "string", "array", "object".
  std::string_view kind_name() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// Parses one JSON text (surrounding blanks allowed, nothing after it). Nesting is
// limited to kMaxDepth levels.
inline constexpr int kMaxDepth = 512;
Result<Value> parse(std::string_view text);

// Compact text.
std::string serialize(const Value& v);
// One member or element per line, indented by `indent` per level.
std::string serialize_indented(const Value& v, std::string_view indent);

// Member options.
enum FieldOptions : unsigned { kNoOptions = 0, kOmitEmpty = 1 };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned options;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned options = kNoOptions) {
  return Field<T, M>{name, member, options};
}

// ---- mapping between values and C++ types --------------------------------------

namespace detail {

template <class T>
concept Record = requires {
  json_fields(std::type_identity<T>{});
};

// A type may also give its own conversion: to_json(const T&) -> Value and
// from_json(const Value&, T&) -> Result<void>, found by argument-dependent lookup.
template <class T>
concept Custom = requires(const T& t, const Value& v, T& out) {
  { to_json(t) } -> std::same_as<Value>;
  { from_json(v, out) } -> std::same_as<Result<void>>;
};

template <class T>
struct is_vector : std::false_type {};
template <class E, class A>
struct is_vector<std::vector<E, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class E>
struct is_optional<std::optional<E>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class E, class C, class A>
struct is_string_map<std::map<std::string, E, C, A>> : std::true_type {};

template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (is_vector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

Error type_error(const Value& v, std::string_view where, const std::string& type);

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value || is_string_map<T>::value) {
    return v.empty();
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;  // records are never empty
  }
}

}  // namespace detail

template <class T>
Value to_value(const T& v);
template <class T>
Result<void> from_value(const Value& v, T& out, std::string_view where = {});

template <class T>
Value to_value(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (detail::Custom<T>) {
    return to_json(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (detail::is_vector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_value(e));
    return Value(std::move(a));
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? to_value(*v) : Value();
  } else if constexpr (detail::is_string_map<T>::value) {
    Object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.emplace_back(k, to_value(e));
    return Value(std::move(o));
  } else {
    static_assert(detail::Record<T>, "type has no JSON mapping: declare json_fields for it");
    Object o;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if ((f.options & kOmitEmpty) && detail::is_empty(m)) return;
                o.emplace_back(std::string(f.name), to_value(m));
              }(),
              ...);
        },
        json_fields(std::type_identity<T>{}));
    return Value(std::move(o));
  }
}

namespace detail {

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class T>
Result<void> record_from_object(const Object& o, T& out) {
  const auto fields = json_fields(std::type_identity<T>{});
  for (const auto& [key, val] : o) {
    Result<void> r;
    // An exact name wins over one that only matches when letter case is ignored.
    bool matched = std::apply(
        [&](const auto&... f) {
          return ((f.name == key ? (r = from_value(val, out.*(f.member), f.name), true) : false) || ...);
        },
        fields);
    if (!matched) {
      std::apply(
          [&](const auto&... f) {
            return (
                (ascii_iequal(f.name, key) ? (r = from_value(val, out.*(f.member), f.name), true) : false) ||
                ...);
          },
          fields);
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace detail

// Reads v into out. null leaves out as it is (an optional becomes empty); members of a
// record that v lacks keep their values.
template <class T>
Result<void> from_value(const Value& v, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (detail::Custom<T>) {
    return from_json(v, out);
  } else {
    if (v.is_null()) {
      if constexpr (detail::is_optional<T>::value) out.reset();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (const bool* b = v.as_bool()) {
        out = *b;
        return {};
      }
    } else if constexpr (std::is_integral_v<T>) {
      if (auto i = v.as_integer<T>()) {
        out = *i;
        return {};
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (auto d = v.as_double()) {
        out = static_cast<T>(*d);
        return {};
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (const std::string* s = v.as_string()) {
        out = *s;
        return {};
      }
    } else if constexpr (detail::is_vector<T>::value) {
      if (const Array* a = v.as_array()) {
        out.clear();
        out.reserve(a->size());
        for (const Value& e : *a) {
          if (auto r = from_value(e, out.emplace_back(), where); !r) return r;
        }
        return {};
      }
    } else if constexpr (detail::is_optional<T>::value) {
      if (!out) out.emplace();
      return from_value(v, *out, where);
    } else if constexpr (detail::is_string_map<T>::value) {
      if (const Object* o = v.as_object()) {
        for (const auto& [k, e] : *o) {
          if (auto r = from_value(e, out[k], where); !r) return r;
        }
        return {};
      }
    } else {
      static_assert(detail::Record<T>, "type has no JSON mapping: declare json_fields for it");
      if (const Object* o = v.as_object()) return detail::record_from_object(*o, out);
    }
    return fail(detail::type_error(v, where, detail::type_name<T>()));
  }
}

template <class T>
std::optional<T> Value::as_integer() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    if constexpr (std::is_signed_v<T>) {
      if (*i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max())
        return static_cast<T>(*i);
    } else {
      if (*i >= 0 && static_cast<std::uint64_t>(*i) <= std::numeric_limits<T>::max())
        return static_cast<T>(*i);
    }
  } else if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
  }
  return std::nullopt;
}

// Record (or any mapped type) to compact JSON text.
template <class T>
std::string marshal(const T& v) {
  return serialize(to_value(v));
}

// JSON text into a record; members the text lacks keep out's values.
template <class T>
Result<void> unmarshal_into(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return from_value(*v, out);
}

template <class T>
Result<T> unmarshal(std::string_view text) {
  T out{};
  if (auto r = unmarshal_into(text, out); !r) return fail(r.error());
  return out;
}

}  // namespace orbivane::base::json
