/*
 * Checks the command line through its public functions alone: accepted spellings, the full set of
 * option names, and the exact text of each complaint. The arguments go through a small helper, and
 * the results are compared with Options members or error texts. The complaint texts are compared
 * literally, so a change of wording in the parser has to be made here too.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace orbivane::app {
namespace {

// The vector dies on return, which is fine because the parser copies values into Options and
// formats its error texts.
base::Result<Options> parse(std::vector<std::string> args) { return ParseCommandLine(args); }

TEST(CommandLine, AcceptsOneOrTwoDashesEqualsAndNextArgument) {
  auto o = parse({"-server", "https://a/", "--email=a@b.c", "--password", "-dash-leading", "-reset",
                  "--quiet=true", "-tray=false", "-log-dir=/x=y", "-no-log=1", "-keep-data=T", "-silent",
                  "-silent=0"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->server, "https://a/");
  EXPECT_EQ(o->email, "a@b.c");
  EXPECT_EQ(o->password, "-dash-leading");  // a text option takes the next argument as it is
  EXPECT_TRUE(o->reset);
  EXPECT_TRUE(o->quiet);
  EXPECT_FALSE(o->tray);
  EXPECT_EQ(o->log_dir, "/x=y");
  EXPECT_TRUE(o->no_log);
  EXPECT_TRUE(o->keep_data);
  EXPECT_FALSE(o->silent);  // the last one counts
}

TEST(CommandLine, EveryOptionIsKnown) {
  const char* texts[] = {"server", "email", "password", "alias", "selftest", "log-dir", "connect", "connect-pass", "ui-listen"};
  const char* switches[] = {"reset",
                            "quiet",
                            "version",
                            "diag",
                            "no-log",
                            "tray",
                            "silent",
                            "install-autostart",
                            "remove-autostart",
                            "autostart-status",
                            "fix-firewall",
                            "uninstall",
                            "keep-data",
                            "headless"};
  for (const char* t : texts) EXPECT_TRUE(parse({std::string("-") + t + "=v"})) << t;
  for (const char* s : switches) EXPECT_TRUE(parse({std::string("--") + s})) << s;
  // 9 text options and 14 switches make up the 23 rows of the option table.
  EXPECT_EQ(std::size(texts) + std::size(switches), 23u);
  const std::string usage = Usage();
  for (const char* t : texts) EXPECT_NE(usage.find(std::string("-") + t + " 值\n"), std::string::npos) << t;
  // The line end straight after the name shows that a switch is listed without the value mark.
  for (const char* s : switches) EXPECT_NE(usage.find(std::string("-") + s + "\n"), std::string::npos) << s;
  EXPECT_NE(usage.find("服务端地址，例如 https://"), std::string::npos);
}

TEST(CommandLine, ComplaintsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-no-such-option"}, "未知选项: -no-such-option"},
      {{"-server"}, "选项 -server 需要一个值"},
      {{"-version=maybe"}, "选项 -version 的值 \"maybe\" 不是 true 或 false"},
      {{"stray"}, "多余的参数: stray"},
      {{"---x"}, "选项写法有误: ---x"},
      {{"-=1"}, "选项写法有误: -=1"},
      {{"-"}, "多余的参数: -"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_EQ(o.error().text(), c.complaint);
    // Ordinary complaints must not carry the help id, or a caller could not tell a mistake from a
    // request for help.
    EXPECT_FALSE(base::is(o.error(), ErrHelp));
  }
  for (const char* h : {"-h", "--help", "-help"}) {
    // Help must win over the unknown option behind it, even after a valid option was already
    // stored.
    auto o = parse({"-server=x", h, "-no-such-option"});
    ASSERT_FALSE(o);
    EXPECT_TRUE(base::is(o.error(), ErrHelp)) << h;
  }
}

}  // namespace
}  // namespace orbivane::app
