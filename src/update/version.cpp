/*
 * Decodes the server's answer about the latest version and compares version texts. compareVersion
 * has splitVer turn each text into three numbers and lets the first difference decide. Unreadable
 * or absent parts count as zero, so odd input gives an order and not an error.
 */
#include "update/update.hpp"

#include <limits>

namespace orbivane::update {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The value of the leading digits; a server's nonsense must not wrap around.
std::uint64_t leadingNumber(std::string_view part) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read, a next digit 5 gives
    // exactly the maximum, while 6 returns it early.
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

base::Result<Latest> DecodeLatest(std::string_view body) {
  auto v = base::json::parse(body);
  if (!v) return base::fail(v.error());
  // null and arrays are valid JSON, so parsing alone would let them through.
  if (v->as_object() == nullptr)
    return base::fail(base::errorf("latest version: want an object, got {}", v->kind_name()));
  return base::json::unmarshal<Latest>(body);
}

std::array<std::uint64_t, 3> splitVer(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The third part keeps any further dots; its digits stop at the first one anyway.
    const auto dot = i + 1 < out.size() ? text.find('.') : std::string_view::npos;
    out[i] = leadingNumber(text.substr(0, dot));
    // Parts not reached stay zero, so 1.13 equals 1.13.0.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

int compareVersion(std::string_view a, std::string_view b) {
  const auto x = splitVer(a), y = splitVer(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

std::string_view BuiltInPublisherKey() { return ORBIVANE_UPDATE_KEY; }

}  // namespace orbivane::update
