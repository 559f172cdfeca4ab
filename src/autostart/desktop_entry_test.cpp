/*
 * Checks the desktop entry code from both sides: command lines are quoted, escaped and read back,
 * and hand-written texts are split or parsed directly. The cases are tables walked by a loop, and
 * each failure message carries the input at fault. Refused input matters as much as accepted input
 * here, so both readers have their own list of broken values.
 */
#include "autostart/desktop_entry.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

namespace orbivane::autostart {
namespace {

using Args = std::vector<std::string>;

// Writing quotes first and escapes second, so reading must unescape first and split second. For
// the path /a"b, QuoteExec gives "/a\"b" and EscapeValue then doubles the backslash, giving
// "/a\\"b" in the file. An empty argument needs its own pair of quotes, or it would vanish on the
// way back.
TEST(DesktopEntry, ExecQuotingRoundTrips) {
  const struct {
    Args argv;
    std::string exec;  // the value as written in the file
  } cases[] = {
      {{"/usr/bin/orbivane"}, "/usr/bin/orbivane"},
      {{"/opt/o/orbivane", "-tray", "-silent"}, "/opt/o/orbivane -tray -silent"},
      {{"/a b/c"}, "\"/a b/c\""},
      {{"/a\"b"}, "\"/a\\\\\"b\""},
      {{"/a'b"}, "\"/a'b\""},
      {{"/a$b`c"}, "\"/a\\\\$b\\\\`c\""},
      {{"/a\\b"}, "\"/a\\\\\\\\b\""},
      {{"/100%", "%u"}, "/100%% %%u"},
      {{"/x 50%"}, "\"/x 50%%\""},
      {{"/中文/程序", ""}, "/中文/程序 \"\""},
      {{"/a\nb", "t\tx"}, "\"/a\\nb\" \"t\\tx\""},
  };
  for (const auto& c : cases) {
    const std::string written = EscapeValue(QuoteExec(c.argv));
    EXPECT_EQ(written, c.exec) << c.argv.front();
    auto back = SplitExec(UnescapeValue(written));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.argv) << written;
  }
}

// A want of nullopt means the value must be refused, while an empty Args means success with no
// arguments, as for the empty string. The NUL case passes its length, because a plain literal
// would end at the NUL.
TEST(DesktopEntry, SplitExecReadsOtherWritersAndRefusesBrokenValues) {
  const struct {
    std::string exec;  // after string-level unescaping
    std::optional<Args> want;
  } cases[] = {
      {"  prog   -a\t-b ", Args{"prog", "-a", "-b"}},
      {"prog %U", Args{"prog", "%U"}},
      {"\"a \\\"b\\\" \\$c\"", Args{"a \"b\" $c"}},
      {"", Args{}},
      {"\"open", std::nullopt},
      {"\"a\\x\"", std::nullopt},
      {"\"a\"b", std::nullopt},
      {"a\"b\"", std::nullopt},
      {"prog 5%", std::nullopt},
      {"\"a\\", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SplitExec(c.exec);
    if (c.want) {
      ASSERT_TRUE(got) << base::quote(c.exec) << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << base::quote(c.exec);
    } else {
      EXPECT_FALSE(got) << base::quote(c.exec);
    }
  }
}

TEST(DesktopEntry, ParseEntryGroupsAndValues) {
  auto groups = ParseEntry(
      "# made by hand\n"
      "[Desktop Entry]\r\n"
      "Name = Orbivane Lumenvo\n"
      "Comment=\\sleading\\\\back\n"
      "Name[zh_CN]=远程\n"
      "\n"
      "[Desktop Action uninstall]\n"
      "Exec=x -uninstall\n"
      "Name=first\n"
      "Name=second\n");
  // Stops the test on failure, since the lines below dereference groups.
  ASSERT_TRUE(groups) << groups.error().text();
  EXPECT_EQ(EntryValue(*groups, "Desktop Entry", "Name"), "Orbivane Lumenvo");
  EXPECT_EQ(EntryValue(*groups, "Desktop Entry", "Comment"), " leading\\back");
  EXPECT_EQ(EntryValue(*groups, "Desktop Entry", "Name[zh_CN]"), "远程");
  EXPECT_EQ(EntryValue(*groups, "Desktop Action uninstall", "Name"), "second");
  // A missing key in a known group and a missing group both read as nullopt.
  EXPECT_EQ(EntryValue(*groups, "Desktop Action uninstall", "Icon"), std::nullopt);
  EXPECT_EQ(EntryValue(*groups, "Other", "Name"), std::nullopt);

  // In turn: a key before any group, a line without =, an unclosed header, an empty group name, an
  // empty key, and brackets inside a group name.
  for (const std::string bad : {"Name=x\n", "[Desktop Entry]\njust text\n", "[Desktop Entry\n", "[]\n",
                                "[Desktop Entry]\n=value\n", "[a[b]]\n"}) {
    EXPECT_FALSE(ParseEntry(bad)) << base::quote(bad);
  }
}

}  // namespace
}  // namespace orbivane::autostart
