// JSON text into values and records: never crashes, and whatever parses serializes to
// text that parses to the same value.
#include "base/json.hpp"

#include <cstdlib>

namespace {

struct Inner {
  std::string name;
  std::vector<std::int64_t> ids;
};
constexpr auto json_fields(std::type_identity<Inner>) {
  using namespace orbivane::base::json;
  return std::tuple{field("name", &Inner::name), field("ids", &Inner::ids)};
}

struct Outer {
  bool on = false;
  std::int64_t id = 0;
  std::uint16_t port = 0;
  double rate = 0;
  std::string text;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, std::string> labels;
};
constexpr auto json_fields(std::type_identity<Outer>) {
  using namespace orbivane::base::json;
  return std::tuple{field("on", &Outer::on),     field("id", &Outer::id),
                    field("port", &Outer::port), field("rate", &Outer::rate),
                    field("text", &Outer::text), field("inner", &Outer::inner, kOmitEmpty),
                    field("list", &Outer::list), field("labels", &Outer::labels)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = orbivane::base::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (v) {
    const std::string again = json::serialize(*v);
    auto w = json::parse(again);
    if (!w) std::abort();
    // Floats may print shorter but must read back equal; everything else is exact.
    if (json::serialize(*w) != again) std::abort();
    (void)json::serialize_indented(*v, "  ");
  }
  auto rec = json::unmarshal<Outer>(text);
  if (rec) {
    auto back = json::unmarshal<Outer>(json::marshal(*rec));
    if (!back) std::abort();
  }
  return 0;
}
