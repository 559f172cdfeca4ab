/*
 * Exercises the hex and Base64 conversions in both directions with known pairs, round trips and
 * malformed input. The failure tests are driven by tables whose rows pair an input with the
 * expected error, so they pin the exact message and the reported offset, not just the fact of
 * failure. Changing an error text or the order in which a decoder checks its input can therefore
 * break them. The round trips draw on one shared helper that yields each byte value once.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orbivane::base {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Gives the values 0 to 255 in ascending order. The length 256 is 85 * 3 + 1, so its Base64 form
// ends in a padded group.
std::vector<std::uint8_t> all_bytes() {
  std::vector<std::uint8_t> v(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(Hex, EncodeDecode) {
  const std::vector<std::uint8_t> raw = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(raw), "000fa5ff");
  // The byte 0xab is negative where char is signed; reading the view as uint8_t keeps it from
  // turning into more than two digits.
  EXPECT_EQ(hex_lower(std::string_view("\x01\xab")), "01ab");
  EXPECT_EQ(hex_lower(std::string_view()), "");
  for (const std::string_view text : {"000fa5ff", "000FA5FF", "000Fa5fF"}) {
    const auto got = hex_decode(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, raw) << text;
  }
  const auto empty = hex_decode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Hex, RoundTripAllBytes) {
  const auto raw = all_bytes();
  const auto back = hex_decode(hex_lower(raw));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, raw);
}

TEST(Hex, Failures) {
  struct Case {
    std::string_view text;
    const char* error;
  };
  // Offsets count characters, not decoded bytes, and name the first bad one: "0g" fails at 1. The
  // row with an embedded NUL passes its length, since a view built from the bare literal would
  // stop at "00", which is valid hex.
  const Case cases[] = {
      {"a", "odd hex length 1"},
      {"abcde", "odd hex length 5"},
      {"zz00", "invalid hex digit at offset 0"},
      {"0g", "invalid hex digit at offset 1"},
      {"00 1", "invalid hex digit at offset 2"},
      {"00a\xff", "invalid hex digit at offset 3"},
      {"0x12", "invalid hex digit at offset 1"},
      {std::string_view("00\0z", 4), "invalid hex digit at offset 2"},
  };
  for (const Case& c : cases) {
    const auto got = hex_decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// RFC 4648, section 10.
TEST(Base64, TestVectors) {
  struct Case {
    std::string_view raw, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.text);
    const auto got = base64_decode(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, bytes_of(c.raw)) << c.text;
  }
}

// Bytes whose encoding is the alphabet in order: every character maps to its value.
TEST(Base64, WholeAlphabet) {
  // The 64 characters carry 6 bits each, 384 bits or 48 bytes, so no padding arises. The first
  // three bytes, 00 10 83, split into the 6-bit values 0, 1, 2 and 3, which encode as "ABCD".
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto raw = hex_decode(
      "00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbafc31cb3d35db7e39ebbf3dfbf");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(base64_encode(*raw), alphabet);
  const auto back = base64_decode(alphabet);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *raw);
}

TEST(Base64, RoundTripEveryLength) {
  const auto raw = all_bytes();
  // The bound is inclusive, so the empty input and all 256 bytes are both covered, along with each
  // remainder modulo 3.
  for (std::size_t n = 0; n <= raw.size(); ++n) {
    const std::span<const std::uint8_t> part(raw.data(), n);
    const std::string text = base64_encode(part);
    // Integer division rounds up to whole groups of three bytes, each giving four characters: n =
    // 4 gives 6 / 3 * 4 = 8, and n = 0 gives 0.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << n << ": " << back.error().text();
    ASSERT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end())) << n;
  }
}

TEST(Base64, StrictFailures) {
  struct Case {
    std::string_view text;
    std::size_t offset;
  };
  // A group cut short is reported at its first character: in "Zm9vY" the group "Zm9v" is complete
  // and the lone "Y" starts at 4. For unused bits, 'h' is 33 (100001), and one output byte needs
  // only its top two bits, so the low four must be zero; 'g', 32, passes. In "Zm9=" the '9' is 61
  // (111101), whose low two bits are not zero.
  const Case cases[] = {
      {"Z", 0},   // incomplete quantum
      {"Zg", 0},  // padding missing
      {"Zm9vY", 4},
      {"Zm9vYmE", 4},
      {"Zg=", 3},  // one '=' where two are needed
      {"Zg=x", 2},
      {"====", 0},  // padding at the start of a quantum
      {"Z===", 1},
      {"Zm9v=", 4},
      {"Zm9v====", 4},
      {"Zg===", 4},  // data after the padding
      {"Zg==Zg==", 4},
      {"Zm8=Zm8=", 4},
      {"Zg==\n", 4},  // no line ends, not even at the end
      {"Zm9v\nYmFy", 4},
      {"Zm9v\r\n", 4},
      {"Zm 9v", 2},  // no blanks
      {" Zm9v", 0},
      {"Zm-v", 2},  // URL alphabet
      {"Zm_v", 2},
      {"Zm9vYmFy\xff", 8},
      {std::string_view("Zm9\0", 4), 3},
      {"Zh==", 2},  // unused bits set: reported at the first '='
      {"Zm9=", 3},
      {"Zm9vYmF=", 7},
      {"Zh==x", 2},  // unused bits win over the data after the padding
  };
  for (const Case& c : cases) {
    const auto got = base64_decode(c.text);
    // PrintToString escapes line ends and unprintable bytes, so the failing row can be recognised
    // in the output.
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace orbivane::base
