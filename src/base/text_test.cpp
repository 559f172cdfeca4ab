/*
 * Checks the text helpers against tables of inputs and exact expected outputs. The rows gather at
 * the places where behaviour changes: unit thresholds, halfway points, the ends of the int64 range
 * and the borders of the character ranges. The loops use EXPECT, so one failing row does not hide
 * those after it, and most stream the input or expected text to tell which row failed.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace orbivane::base {
namespace {

using namespace std::chrono_literals;

// The two ends of the range differ in magnitude by one nanosecond, so kMin cannot be negated as a
// signed value.
constexpr auto kMax = Duration(std::numeric_limits<std::int64_t>::max());
constexpr auto kMin = Duration(std::numeric_limits<std::int64_t>::min());

TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Rows straddle the unit changes: 999'999'999 ns keeps six decimals in ms, while 1 s switches to
  // seconds. The µ in the expected texts has to be U+00B5 in UTF-8, the bytes the formatter
  // writes.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {153ms, "153ms"},
      {1'000'001ns, "1.000001ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1204ms, "1.204s"},
      {1'000'000'001ns, "1.000000001s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {125s, "2m5s"},
      {124'600ms, "2m4.6s"},
      {1h, "1h0m0s"},
      {3607s, "1h0m7s"},
      {100h + 1ms, "100h0m0.001s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-3607s, "-1h0m7s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count() << "ns";
}

TEST(RoundDuration, Table) {
  struct Case {
    Duration d, m, want;
  };
  // Rows with m <= 0 return d untouched. In the saturating rows 9e18 by 5e18 leaves 4e18, over
  // half, and the step up to 1e19 does not fit; kMin by 3 leaves 2, and one more nanosecond down
  // does not fit either. kMin by kMax leaves only 1 and so rounds to -kMax without saturating.
  const Case cases[] = {
      {0ns, 1s, 0ns},
      {1min, -11ns, 1min},
      {1min, 0ns, 1min},
      {1min, 1ns, 1min},
      {2min, 1min, 2min},
      {2min + 10s, 1min, 2min},
      {2min + 30s, 1min, 3min},  // halfway: away from zero
      {2min + 50s, 1min, 3min},
      {-1min, 1ns, -1min},
      {-2min - 10s, 1min, -2min},
      {-2min - 30s, 1min, -3min},
      {-2min - 50s, 1min, -3min},
      {124'600ms, 1s, 125s},
      {124'499ms, 1s, 124s},
      {1'203'500us, 1ms, 1204ms},
      {1'203'499'999ns, 1ms, 1203ms},
      {-1'203'500us, 1ms, -1204ms},
      {Duration(8'000'000'000'000'000'000), Duration(3'000'000'000'000'000'000),
       Duration(9'000'000'000'000'000'000)},
      {Duration(-8'000'000'000'000'000'000), Duration(3'000'000'000'000'000'000),
       Duration(-9'000'000'000'000'000'000)},
      // Rounding past the int64 range saturates.
      {Duration(9'000'000'000'000'000'000), Duration(5'000'000'000'000'000'000), kMax},
      {Duration(-9'000'000'000'000'000'000), Duration(5'000'000'000'000'000'000), kMin},
      {kMin, 3ns, kMin},
      {kMax, 2ns, kMax},
      {kMax, kMax, kMax},
      {kMin, kMax, -kMax},
      // r + r overflows int64 when m is beyond half the range.
      {Duration((std::int64_t{3} << 61) - 1), Duration(std::int64_t{3} << 61),
       Duration(std::int64_t{3} << 61)},
  };
  for (const Case& c : cases) {
    // Plain counts are compared, so a failure shows the nanoseconds as numbers.
    EXPECT_EQ(round_duration(c.d, c.m).count(), c.want.count()) << c.d.count() << " / " << c.m.count();
  }
}

// Rounding first is how a caller limits the decimals: 1.2035 s is halfway between two
// milliseconds, goes up to 1204 ms and prints three decimals instead of four.
TEST(RoundDuration, FormatsRounded) {
  EXPECT_EQ(format_duration(round_duration(124'600ms, 1s)), "2m5s");
  EXPECT_EQ(format_duration(round_duration(1'203'500us, 1ms)), "1.204s");
}

TEST(Quote, Table) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  // Expected values are mostly raw strings, so their backslashes are the ones in the output. The
  // row starting with a NUL gives its length, since a view built from the bare literal would be
  // empty. A cut sequence before 中 checks that the bad bytes do not swallow the valid character
  // after them.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"say \"hi\" 'x'", R"("say \"hi\" 'x'")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string_view("\0\x04\x1f\x7f", 4), R"("\x00\x04\x1f\x7f")"},
      {"你好，世界", R"("你好，世界")"},
      {"Aé中😀", R"("Aé中😀")"},
      {"\u263a", R"("☺")"},
      {"\ufffd", R"("�")"},  // a real U+FFFD prints; only malformed bytes become \x
      // Malformed UTF-8: each bad byte on its own.
      {"abc\xffxyz", R"("abc\xffxyz")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xe4\xb8中", R"("\xe4\xb8中")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Valid characters that do not print.
      {"\u0085", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u0600\u061c\u06dd\u070f\u1680\u180e", R"("\u0600\u061c\u06dd\u070f\u1680\u180e")"},
      {"\u200a\u200b\u200f", R"("\u200a\u200b\u200f")"},
      {"\u2028\u2029\u202a\u202e\u202f", R"("\u2028\u2029\u202a\u202e\u202f")"},
      {"\u205f\u2060\u2064\u2066\u206f", R"("\u205f\u2060\u2064\u2066\u206f")"},
      {"\ue000\uf8ff\ufeff\ufff9\ufffb\ufffe\uffff", R"("\ue000\uf8ff\ufeff\ufff9\ufffb\ufffe\uffff")"},
      {"\U000f0000\U0010ffff", R"("\U000f0000\U0010ffff")"},
      // Neighbours of the ranges above print.
      {"\u00a1\u2010\u2027\u2030\u205e\u2070\uf900\ufffc\U0001f600\U000effff",
       "\"\u00a1\u2010\u2027\u2030\u205e\u2070\uf900\ufffc\U0001f600\U000effff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(PadRight, Table) {
  struct Case {
    std::string_view s;
    std::size_t width;
    const char* want;
  };
  // Width counts characters: 😀 is four bytes but one character, so width 2 adds one blank where a
  // byte count would add none.
  const Case cases[] = {
      {"", 2, "  "},         {"ab", 4, "ab  "},     {"ab", 2, "ab"},
      {"abcde", 3, "abcde"}, {"中文", 4, "中文  "}, {"😀", 2, "😀 "},
  };
  for (const Case& c : cases) EXPECT_EQ(pad_right(c.s, c.width), c.want) << c.s;
}

TEST(ListText, JoinsWithBlanks) {
  EXPECT_EQ(list_text(std::vector<int>{}), "[]");
  // Elements go in unquoted, so the blank inside "c d" looks the same as a separator.
  EXPECT_EQ(list_text(std::vector<std::string>{"a", "中", "c d"}), "[a 中 c d]");
}

// Only the control byte itself is dropped: without its ESC, the rest of a colour sequence stays as
// ordinary text. U+200B is kept here although quote escapes it, because the two use different
// sets.
TEST(Printable, DropsControlsAndBidiOverrides) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\nb\r\tc", "abc"},                           // a line break cannot forge a log line
      {"\x1b[31mred", "[31mred"},                       // nor an escape sequence colour the terminal
      {"x\u0085y\u009bz", "xyz"},                      // C1 controls
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},       // a right-to-left override hides the extension
      {"\u2066a\u2069\u202Ab\u202C", "ab"},          // isolates and embeddings
      {"中文\u200B名", "中文\u200B名"},                 // other format characters stay
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

// Blanks of one, two and three bytes are mixed at the ends, so the cut has to fall on character
// borders; the blank between a and b must stay. Text made only of blanks gives an empty view.
TEST(TrimSpace, UnicodeBlanksAtBothEnds) {
  EXPECT_EQ(trim_space(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(trim_space("\u00A0\u3000中\u2003"), "中");
  EXPECT_EQ(trim_space(" \u2028 "), "");
  EXPECT_EQ(trim_space(""), "");
  // Ä is outside ASCII and keeps its case.
  EXPECT_EQ(ascii_lower("STUN:Ex.Ä"), "stun:ex.Ä");
}

}  // namespace
}  // namespace orbivane::base
