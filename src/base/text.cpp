/*
 * Turns durations and UTF-8 text into the forms that are printed, logged or put on a shell line.
 * The duration formatter fills a fixed buffer from its end towards its start, with its helpers
 * moving one shared write index, so digits need no reversing. quote, printable and trim_space walk
 * their input with decode_rune and advance by the size it reports, which is at least 1 on
 * non-empty input, so malformed bytes cannot stall them. No state is kept between calls.
 */
#include "base/text.hpp"

#include "base/utf.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace orbivane::base {

namespace {

// Writes the last `prec` digits of v as a fraction ('.' first, no trailing zeros) just
// before buf[w] and returns v without them. Digits go right to left into the buffer.
std::uint64_t put_fraction(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  // Zeros are skipped until the first non-zero digit from the right: v = 1500 with prec 3 drops
  // two zeros, writes 5 and the point, and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// The do-while writes one digit even for zero, which 1m0s relies on.
void put_int(char* buf, std::size_t& w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

// The one-character overload, by which quote chooses between copying and escaping. It tests fixed
// ranges, not a full Unicode table, so an unassigned code point outside them counts as printable.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if (r < 0x600) return true;
  if (r <= 0x605 || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x206F) {
    // Within this block U+2010–U+2027, U+2030–U+205E and U+2065 pass.
    return !(r <= 0x200F || (r >= 0x2028 && r <= 0x202F) || r == 0x205F || (r >= 0x2060 && r <= 0x2064) ||
             r >= 0x2066);
  }
  if (r == 0x3000 || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  return r < 0xF0000;
}

constexpr char kHex[] = "0123456789abcdef";

// Highest nibble first with leading zeros: 0xA0 in 4 digits gives 00a0.
void put_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[v >> shift & 0xF];
}

}  // namespace

std::string format_duration(Duration d) {
  // Longest: "-2562047h47m16.854775808s", 25 bytes.
  std::array<char, 32> arr;
  char* buf = arr.data();
  std::size_t w = arr.size();
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  // Unsigned negation, so that the most negative value has a magnitude too.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) u = -u;

  // Under a second a single unit is chosen so that the whole part is 1 to 999: 1500 ns takes prec
  // 3 and becomes 1.5µs.
  if (u < 1'000'000'000) {
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in last one first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = put_fraction(buf, w, u, prec);
    put_int(buf, w, u);
  } else {
    buf[--w] = 's';
    u = put_fraction(buf, w, u, 9);
    // For 124.6 s, u is 124 here: 4 goes out as seconds and 2 is left for the minutes.
    put_int(buf, w, u % 60);
    u /= 60;
    // Only leading zero units are left out; 3607 s still shows its zero minutes as 1h0m7s.
    if (u > 0) {
      buf[--w] = 'm';
      put_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        put_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

Duration round_duration(Duration d, Duration m) {
  using Limits = std::numeric_limits<std::int64_t>;
  const std::int64_t dv = d.count();
  const std::int64_t mv = m.count();
  // This also keeps a zero divisor, and the overflowing minimum % -1, away from the remainder
  // below.
  if (mv <= 0) return d;
  // Compared in unsigned arithmetic: r + r can exceed the int64 range when m is large.
  const auto less_than_half = [mv](std::int64_t r) {
    return static_cast<std::uint64_t>(r) + static_cast<std::uint64_t>(r) < static_cast<std::uint64_t>(mv);
  };
  // The remainder takes the sign of dv: -150 s by 60 s gives -30 s. Its magnitude is below mv, so
  // negating it cannot overflow.
  std::int64_t r = dv % mv;
  std::int64_t out;
  if (dv < 0) {
    r = -r;
    if (less_than_half(r)) return Duration(dv + r);
    // Away from zero: -150 s has r = 30 s, not less than half of 60 s, so another 30 s is
    // subtracted to reach -180 s.
    if (__builtin_sub_overflow(dv, mv - r, &out)) return Duration(Limits::min());
    return Duration(out);
  }
  if (less_than_half(r)) return Duration(dv - r);
  if (__builtin_add_overflow(dv, mv - r, &out)) return Duration(Limits::max());
  return Duration(out);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = decode_rune(s);
    // The size tells a bad byte from a real U+FFFD, which decodes with size 3 and is copied as it
    // stands.
    if (d.rune == kReplacementChar && d.size == 1) {
      out += "\\x";
      put_hex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.data(), d.size);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            put_hex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            put_hex(out, r, 4);
          } else {
            out += "\\U";
            put_hex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string pad_right(std::string_view s, std::size_t width) {
  const std::size_t n = count_runes(s);
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

namespace {

// U+200B, the zero-width space, is not in the set and so is not trimmed.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = decode_rune(s.substr(i));
    i += r.size;
    const char32_t c = r.rune;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
    // Encoding again, rather than copying the bytes, is what turns a malformed byte into U+FFFD.
    // That is three bytes for one, so the result can outgrow the reserve.
    append_utf8(out, c);
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  // These starting values make begin < end false when no character but blanks is found. The scan
  // runs forward over the whole text, moving end past each non-blank; the result is a view into s
  // and must not outlive its storage.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = decode_rune(s.substr(i));
    if (!isSpace(r.rune)) {
      begin = std::min(begin, i);
      end = i + r.size;
    }
    i += r.size;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters are all 0x80 or above and stay unchanged, whatever the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace orbivane::base
