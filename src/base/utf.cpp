/*
 * Decodes, encodes, counts and converts UTF-8 and UTF-16 around one core: decode_rune reads a
 * character and reports its size, and the walks over UTF-8 step by that size. A malformed sequence
 * uses up one byte and yields U+FFFD, so a walk moves on and picks up again at the next byte.
 * decode_rune and incomplete_utf8_tail share shapeOf, so they agree on which bytes can begin a
 * sequence. The validity check and the counters skip ASCII runs in bulk before they decode.
 */
#include "base/utf.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orbivane::base {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Bytes at the front of s that are ASCII, checked 8 at a time.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    // memcpy because the text may start at any alignment. Byte order does not matter, as the mask
    // is the same for each byte.
    std::memcpy(&word, s.data() + i, 8);
    // The byte loop below then finds the exact place inside this word.
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// What a lead byte promises: the sequence's length (0: not a lead byte) and the allowed
// range of the second byte; the narrowed ranges are what rule out overlongs,
// surrogates and values past U+10FFFF.
struct sequenceShape {
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

// C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF, so they keep
// length 0 like continuation bytes.
sequenceShape shapeOf(unsigned char lead) {
  sequenceShape s;
  if (lead >= 0xC2 && lead <= 0xDF) {
    s.len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    s.len = 3;
    // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes; ED
    // followed by more than 9F would give U+D800 or above, a surrogate.
    if (lead == 0xE0) s.lo = 0xA0;
    if (lead == 0xED) s.hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    s.len = 4;
    if (lead == 0xF0) s.lo = 0x90;
    if (lead == 0xF4) s.hi = 0x8F;
  }
  return s;
}

bool is_surrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }
bool valid_rune(char32_t r) { return r <= 0x10FFFF && !is_surrogate(r); }

}  // namespace

DecodedRune decode_rune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune bad{kReplacementChar, 1};

  const auto [len, lo, hi] = shapeOf(b0);
  if (len == 0) return bad;
  // Must come before the reads below, which index up to len - 1 without another check.
  if (s.size() < len) return bad;
  const unsigned char b1 = b(1);
  if (b1 < lo || b1 > hi) return bad;
  if (len == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const unsigned char b2 = b(2);
  // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
  if ((b2 & 0xC0) != 0x80) return bad;
  // For E4 B8 AD: 4 << 12, 0x38 << 6 and 0x2D combine to U+4E2D.
  if (len == 3) return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  const unsigned char b3 = b(3);
  if ((b3 & 0xC0) != 0x80) return bad;
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4};
}

std::size_t incomplete_utf8_tail(std::string_view s) {
  const std::size_t n = s.size();
  // Three bytes back is enough, since the longest sequence has four and an unfinished one at most
  // three.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto lead = static_cast<unsigned char>(s[n - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const sequenceShape shape = shapeOf(lead);
    if (shape.len <= back) return 0;  // not a lead byte, or its sequence is already complete
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(s[n - back + 1]);
      // ED A0 can never become valid, so it is not held back for more input. A third byte needs no
      // test here: the loop has already seen that it is a continuation byte.
      if (second < shape.lo || second > shape.hi) return 0;
    }
    return back;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t rune) {
  // Surrogates and values past U+10FFFF are replaced first, so what is appended is well-formed
  // UTF-8.
  if (!valid_rune(rune)) rune = kReplacementChar;
  const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | rune >> 6);
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | rune >> 12);
    put(0x80 | (rune >> 6 & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | rune >> 18);
    put(0x80 | (rune >> 12 & 0x3F));
    put(0x80 | (rune >> 6 & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

bool valid_utf8(std::string_view s) {
  for (;;) {
    s.remove_prefix(ascii_prefix(s));
    if (s.empty()) return true;
    const DecodedRune d = decode_rune(s);
    if (d.size == 1) return false;  // non-ASCII of size 1 is always malformed
    s.remove_prefix(d.size);
  }
}

std::size_t count_runes(std::string_view s) {
  std::size_t n = 0;
  for (;;) {
    const std::size_t ascii = ascii_prefix(s);
    n += ascii;
    s.remove_prefix(ascii);
    if (s.empty()) return n;
    // The first byte is not ASCII here, and decoding takes at least one byte of it, so the loop
    // ends.
    s.remove_prefix(decode_rune(s).size);
    ++n;
  }
}

std::size_t count_utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (;;) {
    const std::size_t ascii = ascii_prefix(s);
    n += ascii;
    s.remove_prefix(ascii);
    if (s.empty()) return n;
    const DecodedRune d = decode_rune(s);
    // A malformed byte counts as one unit because U+FFFD takes one; this must agree with
    // utf8_to_utf16, which reserves by this count.
    n += d.rune >= 0x10000 ? 2 : 1;
    s.remove_prefix(d.size);
  }
}

std::string_view truncate_runes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Stepping by whole characters never cuts one in half; an n beyond the end gives all of s.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += decode_rune(s.substr(pos)).size;
  return s.substr(0, pos);
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(count_utf16_units(s));
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    s.remove_prefix(d.size);
    if (d.rune < 0x10000) {
      out.push_back(static_cast<char16_t>(d.rune));
    } else {
      // U+1F600 leaves 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200 give DE00.
      const char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  // A lower bound: a single unit gives one to three bytes and a pair gives four.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    // The bounds test comes before s[i + 1] is read, so a high surrogate at the end falls through
    // as a lone one.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low half is used up with its partner and must not be visited again.
      ++i;
    }
    append_utf8(out, r);  // a lone surrogate comes out as U+FFFD
  }
  return out;
}

}  // namespace orbivane::base
