#include "server/text.hpp"

#include "base/utf.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

using namespace std::string_literals;

TEST(PrintSafe, EscapesWhatCouldChangeTheScreen) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"书房 pc-1", "书房 pc-1"},  // printable text stays
      {"a\\b", "a\\\\b"},          // so that an escape cannot be faked
      {"\n\t\r", "\\n\\t\\r"},
      {"x\x1b[2J", "x\\x1b[2J"},  // clears the screen
      {"\0a"s, "\\x00a"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85", "\\u0085"},            // C1 control (NEL)
      {"ab\xe2\x80\xae!", "ab\\u202e!"},  // right-to-left override
      {"\xe2\x81\xa6", "\\u2066"},        // isolate
      {"\xff\xfe", "\\xff\\xfe"},         // not UTF-8
      {"\xe4\xb8", "\\xe4\\xb8"},         // cut short
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},   // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    const std::string got = PrintSafe(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_TRUE(base::valid_utf8(got));
  }
}

TEST(DisplayWidth, CountsTerminalColumns) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("书房"), 4u);
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1u);         // e + combining acute
  EXPECT_EQ(DisplayWidth("\xf0\x9f\x98\x80"), 2u);  // emoji
  EXPECT_EQ(DisplayWidth("\xef\xbd\xb1"), 1u);      // half-width katakana
}

TEST(FormatTable, AlignsByDisplayWidthWithoutTrailingBlanks) {
  const std::string got = FormatTable({{"ID", "ALIAS", "OS"}, {"1", "书房", ""}, {"12", "pc", "linux"}});
  EXPECT_EQ(got,
            "ID  ALIAS  OS\n"
            "1   书房\n"
            "12  pc     linux\n");
}

}  // namespace
}  // namespace orbivane::server
