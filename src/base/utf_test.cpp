/*
 * Checks UTF-8 decoding, encoding, counting, cutting and the UTF-16 conversions. Tables pin the
 * first and last code point of each encoded length and each kind of malformed input, and two loops
 * go further: one round-trips every code point outside the surrogates, the other moves a bad byte
 * through a long ASCII text. Several rows depend on functions agreeing with each other, such as
 * the unit count and the length of the converted text. Failing inputs are mostly shown through
 * PrintToString, as raw malformed bytes would be hard to read.
 */
#include "base/utf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbivane::base {
namespace {

TEST(DecodeRune, Table) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  // The valid rows stand on the borders between lengths: 7F and 80, 7FF and 800, FFFF and 10000,
  // then 10FFFF as the last. An encoded U+FFFD has size 3, which sets it apart from the malformed
  // rows with the same rune and size 1. The letter after a hex escape is z because a hex digit
  // there would be read as part of the escape.
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {std::string_view("\0", 1), 0, 1},
      {"AB", 'A', 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"é", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"中文", 0x4E2D, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"😀", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Malformed: one byte, U+FFFD.
      {"\x80", kReplacementChar, 1},
      {"\xbf", kReplacementChar, 1},
      {"\xc0\x80", kReplacementChar, 1},          // overlong
      {"\xc1\xbf", kReplacementChar, 1},          // overlong
      {"\xe0\x80\x80", kReplacementChar, 1},      // overlong
      {"\xe0\x9f\xbf", kReplacementChar, 1},      // overlong
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1},  // overlong
      {"\xed\xa0\x80", kReplacementChar, 1},      // surrogate D800
      {"\xed\xbf\xbf", kReplacementChar, 1},      // surrogate DFFF
      {"\xf4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementChar, 1},
      {"\xf8\x88\x80\x80\x80", kReplacementChar, 1},
      {"\xff", kReplacementChar, 1},
      {"\xc3", kReplacementChar, 1},          // truncated
      {"\xe4\xb8", kReplacementChar, 1},      // truncated
      {"\xf0\x9f\x98", kReplacementChar, 1},  // truncated
      {"\xc3z", kReplacementChar, 1},         // bad continuation
      {"\xe4\xb8z", kReplacementChar, 1},
      {"\xf0\x9f\x98z", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = decode_rune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(AppendUtf8, Table) {
  struct Case {
    char32_t rune;
    std::string_view want;
  };
  // The last four rows are not encodable, two surrogates and two values past U+10FFFF, and come
  // out as the three bytes of U+FFFD.
  const Case cases[] = {
      {0, std::string_view("\0", 1)},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the function appends and keeps what was there.
    std::string out = "x";
    append_utf8(out, c.rune);
    EXPECT_EQ(out, "x" + std::string(c.want)) << std::hex << static_cast<unsigned>(c.rune);
  }
}

// Every code point survives encode + decode, and every encoding is valid.
TEST(AppendUtf8, AllCodePointsRoundTrip) {
  std::string buf;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // Surrogates are left out because they are encoded as U+FFFD and would not come back as
    // themselves.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    buf.clear();
    append_utf8(buf, r);
    const DecodedRune d = decode_rune(buf);
    // ASSERT stops at the first mismatch; EXPECT could report over a million.
    ASSERT_EQ(d.rune, r);
    // Equal sizes mean that the decoder used up all that the encoder wrote.
    ASSERT_EQ(d.size, buf.size());
    ASSERT_TRUE(valid_utf8(buf));
  }
}

TEST(Counts, Table) {
  struct Case {
    std::string_view s;
    bool valid;
    std::size_t runes;
    std::size_t units;
  };
  // The ASCII rows are long enough to reach the 8-byte path: 中 sits right after one full word, and
  // the lone \x80 is the last byte of a second one. In the final row 😀 is one character and two
  // units, and the three bytes of the cut sequence add three to each, giving 4 and 5.
  const Case cases[] = {
      {"", true, 0, 0},
      {"hello, world", true, 12, 12},
      {"Aé中😀", true, 4, 5},
      {"😀😀", true, 2, 4},
      {"abcdefgh中abcdefgh", true, 17, 17},
      {"\xef\xbf\xbd", true, 1, 1},
      {"a\xffz", false, 3, 3},
      {"\xe4\xb8", false, 2, 2},  // each malformed byte counts
      {"\xf0\x9f\x98", false, 3, 3},
      {"\xed\xa0\x80", false, 3, 3},
      {"abcdefghijklmno\x80", false, 16, 16},
      {"😀\xf0\x9f\x98", false, 4, 5},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.s);
    EXPECT_EQ(valid_utf8(c.s), c.valid) << shown;
    EXPECT_EQ(count_runes(c.s), c.runes) << shown;
    EXPECT_EQ(count_utf16_units(c.s), c.units) << shown;
    // The converter reserves by this count, so a difference would mean a wrong reservation as well
    // as a wrong count.
    EXPECT_EQ(utf8_to_utf16(c.s).size(), c.units) << shown;
  }
}

// A bad byte anywhere in a long ASCII text, across the 8-byte word boundaries.
TEST(Counts, BadByteAtEveryOffset) {
  // 24 bytes make three whole words, so the bad byte visits each position in each of them.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string s(24, 'a');
    // C3 wants a continuation byte and meets an a or the end, so it counts as one malformed
    // character and the total stays 24.
    s[at] = '\xc3';
    EXPECT_FALSE(valid_utf8(s)) << at;
    EXPECT_EQ(count_runes(s), 24u) << at;
    // The text is now 25 bytes long but still 24 characters, as the two bytes decode together.
    s.insert(at + 1, 1, '\xa9');  // completes é
    EXPECT_TRUE(valid_utf8(s)) << at;
    EXPECT_EQ(count_runes(s), 24u) << at;
  }
}

TEST(TruncateRunes, Table) {
  struct Case {
    std::string_view s;
    std::size_t n;
    std::string_view want;
  };
  // A malformed byte uses up one of the n characters: in the last row 中 is the first and E4 alone
  // the second, so B8 is left off. An n beyond the end returns the whole text.
  const Case cases[] = {
      {"Aé中😀", 0, ""},     {"Aé中😀", 1, "A"},     {"Aé中😀", 2, "Aé"},
      {"Aé中😀", 3, "Aé中"}, {"Aé中😀", 4, "Aé中😀"}, {"Aé中😀", 99, "Aé中😀"},
      {"", 3, ""},          {"\xffxy", 1, "\xff"}, {"中\xe4\xb8", 2, "中\xe4"},
  };
  for (const Case& c : cases) {
    const std::string_view got = truncate_runes(c.s, c.n);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.s) << " " << c.n;
    EXPECT_EQ(got.data(), c.s.data());  // a view of s, not a copy
  }
}

TEST(Utf16, FromUtf8) {
  struct Case {
    std::string_view in;
    std::u16string want;
  };
  // U+10FFFF gives the highest possible pair, all twenty bits set. The literal with \xff is split
  // in two because the b after it is a hex digit and would join the escape.
  const Case cases[] = {
      {"", u""},
      {"Aé中😀", u"A\u00e9\u4e2d\U0001f600"},
      {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},
      {"a\xff"
       "b",
       u"a\ufffdb"},
      {"\xe4\xb8", u"\ufffd\ufffd"},
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // an encoded surrogate is not a surrogate unit
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Utf16, ToUtf8) {
  struct Case {
    std::u16string in;
    std::string_view want;
  };
  const Case cases[] = {
      {u"", ""},
      {u"A\u00e9\u4e2d\U0001f600", "Aé中😀"},
      {{0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf"},
      {{0xD800}, "\xef\xbf\xbd"},                      // lone high at the end
      {{0xDC00}, "\xef\xbf\xbd"},                      // lone low
      {{0xD83D, u'z'}, "\xef\xbf\xbdz"},               // high without low
      {{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"},  // pair in the wrong order
      {{0xD83D, 0xD83D, 0xDE00}, "\xef\xbf\xbd😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.want) << testing::PrintToString(c.want);
}

// This holds for valid text only: a malformed byte would come back as the three bytes of U+FFFD.
TEST(Utf16, RoundTripOfValidText) {
  for (const std::string_view s : {"", "plain ASCII", "Aé中😀", "你好，世界 🌏 \U0010ffff"}) {
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(s)), s);
  }
}

}  // namespace
TEST(Utf8, IncompleteTailIsOnlyAWellFormedStart) {
  struct Case {
    std::string_view text;
    std::size_t tail;
  };
  // A tail is counted only while more bytes could still complete it. E0 80 gives 0 because E0
  // needs a second byte of at least A0, and three continuation bytes give 0 because the search
  // ends without meeting a lead byte.
  const Case cases[] = {
      {"", 0},           {"abc", 0},        {"\xE4\xB8\xAD", 0},  // 中, whole
      {"a\xE4", 1},      {"a\xE4\xB8", 2},  {"\xF0\x9F\x98", 3},  // the start of 中, of 😀
      {"a\xC0", 0},      {"a\xFF", 0},      // never a lead byte
      {"\xE0\x80", 0},   {"\xED\xA0", 0},   // an overlong, a surrogate: malformed now
      {"\x80\x80\x80", 0},                  // continuation bytes alone
  };
  for (const Case& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.text), c.tail) << testing::PrintToString(c.text);
}

}  // namespace orbivane::base
