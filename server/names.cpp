/*
 * Rebuilds a name rune by rune, replacing line breakers, dropping hidden characters and encoding
 * the rest again, then trims it.
 */
#include "server/names.hpp"

#include "base/utf.hpp"

namespace orbivane::server {

namespace {

bool breaksLine(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string CleanName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::decode_rune(text);
    text.remove_prefix(d.size);
    // Tested before hidden(), which also matches tab, CR, LF and NEL: they would vanish and join
    // the words around them.
    if (breaksLine(d.rune)) {
      out.push_back(' ');
    } else if (!hidden(d.rune)) {
      base::append_utf8(out, d.rune);
    }
  }
  const auto first = out.find_first_not_of(' ');
  // Nothing left, or only blanks.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace orbivane::server
