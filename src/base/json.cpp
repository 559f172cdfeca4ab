/*
 * Turns JSON text into a Value tree and a tree back into text. parse runs nlohmann's event parser
 * against a Builder, which keeps open containers on a stack and moves each finished value into the
 * one enclosing it, until the outermost lands in result. The first error stops the parse and is
 * what parse returns. The serializers walk a tree recursively, appending to one string.
 */
#include "base/json.hpp"

#include "base/utf.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace orbivane::base::json {

namespace {

// Builds our Value tree straight from nlohmann's event parser, with a depth limit.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override { return put(Value(static_cast<std::int64_t>(i))); }
  // The parser reports whole numbers without a minus sign here and negative ones through
  // number_integer, so a parsed 3 is kUint while Value(3) is kInt, and the two compare unequal.
  bool number_unsigned(number_unsigned_t u) override { return put(Value(static_cast<std::uint64_t>(u))); }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(static_cast<double>(d))); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail_with("json: binary values are not supported"); }

  bool start_object(std::size_t) override { return open(Value(Object{})); }
  bool key(string_t& k) override {
    // A key waits here until put has its value. Nested objects push theirs on top: in
    // {"a":{"b":1}} the 1 takes "b", and closing the inner object then takes "a".
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> "parse error at ..."
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return fail_with("json: " + std::string(what));
  }

  std::optional<Error> error;
  Value result;

 private:
  bool fail_with(std::string text) {
    if (!error) error = Error(std::move(text));
    return false;
  }

  bool open(Value container) {
    // Checked before the push, so 512 open containers pass and the 513th fails. This also bounds
    // the recursion of write on parsed trees.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      return fail_with(fmt::format("json: nesting deeper than {} levels", kMaxDepth));
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    // Popped before put, which takes the top of the stack as the parent; left there, the container
    // would be added to itself.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (Array* a = top.as_array()) {
      a->push_back(std::move(v));
    } else {
      // open is only given arrays and objects, so a top that is no array is an object, and key has
      // already stored this member's name.
      top.as_object()->emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Controls and the characters that would let the text pass for HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = decode_rune(s.substr(i));
    // Size 1 marks a byte that does not decode; a U+FFFD really present in the text takes three
    // bytes and is copied as it stands.
    if (r.rune == kReplacementChar && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Line separators end a line in JavaScript.
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

// A whole double loses its fraction: 2.0 writes as "2", which parses back as an integer kind.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Negative zero too: "-0" would read back as the integer 0 and write as "0".
  if (d == 0) {
    out += '0';
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Plain digits in the usual range, exponent form outside it (as 1e-7, 1e+21).
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // fixed form has at most 21 integer digits, so the buffer suffices.
  auto res =
      std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7"
    const auto e = text.find('e');
    // to_chars writes a sign and at least two digits after 'e', so the digits start at e + 2; 1e21
    // stays "1e+21".
    std::string_view mant = text.substr(0, e), rest = text.substr(e + 2);
    const char sign = text[e + 1];
    while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
    out.append(mant);
    out += 'e';
    out += sign;
    out.append(rest);
  } else {
    out.append(text);
  }
}

void write(std::string& out, const Value& v, std::string_view indent, int level) {
  auto newline = [&](int lvl) {
    // An empty indent means compact text, with no line breaks at all.
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < lvl; ++i) out.append(indent);
  };
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kBool: out += *v.as_bool() ? "true" : "false"; break;
    case Value::Kind::kInt: out += std::to_string(*v.as_integer<std::int64_t>()); break;
    case Value::Kind::kUint: out += std::to_string(*v.as_integer<std::uint64_t>()); break;
    case Value::Kind::kFloat: write_double(out, *v.as_double()); break;
    case Value::Kind::kString: write_string(out, *v.as_string()); break;
    case Value::Kind::kArray: {
      const Array& a = *v.as_array();
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        write(out, a[i], indent, level + 1);
      }
      if (!a.empty()) newline(level);
      out += ']';
      break;
    }
    case Value::Kind::kObject: {
      const Object& o = *v.as_object();
      out += '{';
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        write_string(out, o[i].first);
        out += indent.empty() ? ":" : ": ";
        write(out, o[i].second, indent, level + 1);
      }
      if (!o.empty()) newline(level);
      out += '}';
      break;
    }
  }
}

}  // namespace

// Integers convert too, but beyond 2^53 they may round: 9007199254740993 gives 9007199254740992.
std::optional<double> Value::as_double() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

// Two full passes from the back: in {"a":1,"A":2} "a" finds 1 although "A" comes later, and among
// duplicates the last is met first. The pointer refers into this Value, so changing the tree can
// invalidate it.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (o == nullptr) return nullptr;
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (detail::ascii_iequal(it->first, key)) return &it->second;
  }
  return nullptr;
}

std::string_view Value::kind_name() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Result<Value> parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail(Error("unexpected end of JSON input"));
  }
  Builder b;
  // The final true is strict mode: anything but blanks after the value is an error, so "{} x"
  // fails.
  const bool ok =
      nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok || b.error) return fail(b.error.value_or(Error("json: invalid input")));
  return std::move(b.result);
}

std::string serialize(const Value& v) {
  std::string out;
  write(out, v, {}, 0);
  return out;
}

std::string serialize_indented(const Value& v, std::string_view indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

namespace detail {

// where holds only the innermost field name: a bad port inside peer is reported as "port", not
// "peer.port". It is empty for the top-level value.
Error type_error(const Value& v, std::string_view where, const std::string& type) {
  if (where.empty()) return errorf("json: cannot unmarshal {} into value of type {}", v.kind_name(), type);
  return errorf("json: cannot unmarshal {} into field {} of type {}", v.kind_name(), where, type);
}

}  // namespace detail

}  // namespace orbivane::base::json
