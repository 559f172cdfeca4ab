// Conversions agree with each other on arbitrary bytes, and valid text survives
// UTF-8 -> UTF-16 -> UTF-8 unchanged.
#include "base/utf.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivane::base;
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  // Rune by rune, as the reference for the word-at-a-time fast paths.
  bool valid = true;
  std::size_t runes = 0;
  for (std::string_view rest = s; !rest.empty(); ++runes) {
    const DecodedRune d = decode_rune(rest);
    if (d.size == 0 || d.size > rest.size()) std::abort();
    if (d.rune == kReplacementChar && d.size == 1) valid = false;
    rest.remove_prefix(d.size);
  }
  if (valid_utf8(s) != valid || count_runes(s) != runes) std::abort();

  const std::u16string wide = utf8_to_utf16(s);
  if (count_utf16_units(s) != wide.size()) std::abort();
  const std::string narrow = utf16_to_utf8(wide);
  if (!valid_utf8(narrow) || count_runes(narrow) != runes) std::abort();
  if (valid && narrow != s) std::abort();

  if (truncate_runes(s, runes) != s || count_runes(truncate_runes(s, runes / 2)) != runes / 2) std::abort();

  // The same bytes read as UTF-16 units: lone surrogates become U+FFFD, nothing else changes.
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  const std::string from16 = utf16_to_utf8(units);
  if (!valid_utf8(from16) || utf8_to_utf16(from16).size() != units.size()) std::abort();
  return 0;
}
