// The built program, run as a user would run it.
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace orbivane {
namespace {

using testing::orbivane_binary;
using testing::run_process;

TEST(Program, VersionHelpAndBadOptionExitCodes) {
  testing::TempHome home;
  auto v = run_process({orbivane_binary(), "-version"});
  EXPECT_EQ(v.exit_code, 0);
  static const std::regex line(
      R"(1\.13\.0 \(commit [0-9a-f]{7}, built [0-9T:Z-]{20}, linux/amd64, g\+\+ [^)]+\)\n)");
  EXPECT_TRUE(std::regex_match(v.out, line)) << v.out;
  EXPECT_FALSE(std::filesystem::exists(home.config()));

  auto h = run_process({orbivane_binary(), "-h"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_NE(h.out.find("用法: orbivane"), std::string::npos);

  auto bad = run_process({orbivane_binary(), "-no-such-option"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("未知选项: -no-such-option"), std::string::npos);
}

// -silent lets the terminal go once the window is up; what stops it before that is
// still said there, and the log is written as always.
TEST(Program, SilentRunSaysWhyItCouldNotStart) {
  testing::TempHome home;
  home.env().unset("DISPLAY");
  auto r = run_process({orbivane_binary(), "-silent"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");  // no console copy of the log
  EXPECT_EQ(r.err, "没有可用的图形显示（DISPLAY）；可加上 -ui-listen 127.0.0.1:0 在浏览器里打开界面\n");
  const auto logs = home.state() / "Orbivane" / "logs";
  ASSERT_TRUE(std::filesystem::is_directory(logs));
  const auto text = testing::read_text(std::filesystem::directory_iterator(logs)->path());
  EXPECT_NE(text.find("[Orbivane] "), std::string::npos);
  EXPECT_NE(text.find(" 版本 "), std::string::npos);
}

TEST(Program, ConnectWithoutADisplayFails) {
  testing::TempHome home;
  home.env().unset("DISPLAY");
  auto r = run_process({orbivane_binary(), "-no-log", "-server", "http://127.0.0.1:1", "-connect", "123456789",
                        "-connect-pass", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("打开远程窗口失败: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orbivane
