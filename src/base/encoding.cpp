/*
 * Converts bytes to and from hex and base64 text. Encoding sizes the output up front and fills it
 * through a pointer; decoding looks each character up in a 256-entry table built at compile time,
 * where one marker value stands for characters that do not belong. Both decoders are strict and
 * report the offset of the trouble. Base64 decoding has a fast loop for full groups of four and a
 * careful path for the last or faulty group.
 */
#include "base/encoding.hpp"

#include <array>

namespace orbivane::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies above every real digit value (at most 15 for hex, 63 for base64), so it survives an OR with
// any of them and one test covers several characters.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_hex_table() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<std::uint8_t>(10 + i);
    t['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}

// Derived from the encoder's alphabet, so the two directions cannot drift apart. The = sign is not
// in it and therefore counts as invalid.
constexpr std::array<std::uint8_t, 256> make_base64_table() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr auto kHexValue = make_hex_table();
constexpr auto kBase64Value = make_base64_table();

Error base64_error(std::size_t offset) { return errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (const std::uint8_t b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(errorf("odd hex length {}", text.size()));
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t hi = kHexValue[static_cast<unsigned char>(text[i])];
    const std::uint8_t lo = kHexValue[static_cast<unsigned char>(text[i + 1])];
    // Two good digits OR to at most 0x0F, while a bad one gives 0xFF. For "4G" the high digit is
    // fine, so the error names offset 1.
    if ((hi | lo) > 0x0F) {
      return fail(errorf("invalid hex digit at offset {}", hi == kInvalid ? i : i + 1));
    }
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((n + 2) / 3 * 4, '\0');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[v >> 12 & 0x3F];
    *p++ = kBase64Alphabet[v >> 6 & 0x3F];
    *p++ = kBase64Alphabet[v & 0x3F];
  }
  // One leftover byte gives two characters and two =, two bytes give three and one =. The byte
  // 0x4D splits into 19 and 16, giving "TQ==".
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[v >> 12 & 0x3F];
    *p++ = rest == 2 ? kBase64Alphabet[v >> 6 & 0x3F] : '=';
    *p++ = '=';
  }
  return out;
}

// Error offsets are those of Go's base64.StdEncoding.Strict(), except that line ends are
// rejected rather than skipped.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  const auto value = [&](std::size_t i) { return kBase64Value[static_cast<unsigned char>(text[i])]; };
  // An upper bound, cut down at the end when padding means fewer bytes.
  std::vector<std::uint8_t> out(n / 4 * 3);
  std::uint8_t* p = out.data();
  std::size_t i = 0;

  // Whole quanta of four data characters; an invalid one (0xFF) shows in bit 7 of the OR.
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    // Leaves the loop instead of failing, since the character may be legal padding; the code below
    // decides.
    if (((a | b | c | d) & 0x80) != 0) break;
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    *p++ = static_cast<std::uint8_t>(v >> 16);
    *p++ = static_cast<std::uint8_t>(v >> 8);
    *p++ = static_cast<std::uint8_t>(v);
  }
  if (i == n) return out;

  // The last quantum: padding, or an error.
  std::uint32_t digits[4] = {0, 0, 0, 0};
  std::size_t si = i;
  std::size_t len = 0;  // data characters in the quantum
  // At most three data characters precede the '=', the bad byte or the end here.
  for (; len < 4; ++len) {
    // Since si - len equals i here, an incomplete group is reported at its start: "TWF" fails at
    // offset 0.
    if (si == n) return fail(base64_error(si - len));  // incomplete quantum
    const char ch = text[si++];
    const std::uint8_t v = value(si - 1);
    if (v != kInvalid) {
      digits[len] = v;
      continue;
    }
    // Padding needs at least two data characters before it, because one carries only 6 bits, less
    // than a byte.
    if (ch != '=' || len < 2) return fail(base64_error(si - 1));
    if (len == 2) {
      if (si == n) return fail(base64_error(n));  // one '=' where two are needed
      // Reports the first =, not the character after it: "TQ=x" fails at offset 2.
      if (text[si] != '=') return fail(base64_error(si - 1));
      ++si;
    }
    break;
  }
  // Strict: the bits of the last character that no output byte uses must be zero.
  if ((len == 2 && (digits[1] & 0x0F) != 0) || (len == 3 && (digits[2] & 0x03) != 0)) {
    // "TR==" is refused at offset 2: R is 17, whose low four bits are not zero, though it would
    // decode to the same byte as "TQ==".
    return fail(base64_error(i + len));  // the first '='
  }
  // Padding ends the text, so "TQ==TQ==" fails at offset 4.
  if (si < n) return fail(base64_error(si));  // data after the padding

  const std::uint32_t v = digits[0] << 18 | digits[1] << 12 | digits[2] << 6;
  *p++ = static_cast<std::uint8_t>(v >> 16);
  // Three data characters hold two bytes, two hold one.
  if (len == 3) *p++ = static_cast<std::uint8_t>(v >> 8);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace orbivane::base
