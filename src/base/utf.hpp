// UTF-8 and UTF-16. Malformed input never fails: each bad byte (or lone surrogate)
// becomes U+FFFD, as the system's texts are displayed rather than validated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orbivane::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for a malformed sequence
  std::size_t size;  // bytes consumed: 1 to 4; 1 for a malformed byte; 0 at the end
};

// The first character of s.
DecodedRune decode_rune(std::string_view s);
// Bytes at the end of s that begin a well-formed sequence but stop short of its end (0
// to 3): text cut into pieces keeps them for the next piece instead of a U+FFFD.
std::size_t incomplete_utf8_tail(std::string_view s);
void append_utf8(std::string& out, char32_t rune);

bool valid_utf8(std::string_view s);
// Characters (code points; each malformed byte counts as one).
std::size_t count_runes(std::string_view s);
// UTF-16 code units the text takes (2 for characters beyond U+FFFF).
std::size_t count_utf16_units(std::string_view s);
// The first n characters of s.
std::string_view truncate_runes(std::string_view s, std::size_t n);

std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace orbivane::base
