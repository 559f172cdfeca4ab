// The built program, run as a user would run it.
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace orbivane {
namespace {

using testing::orbivane_binary;
using testing::run_process;

// The pattern must match the whole of stdout, so one extra line from -version fails the test. The
// build time is matched by length as well as by characters: a stamp shaped like
// YYYY-MM-DDThh:mm:ssZ has 10 + 1 + 8 + 1 = 20 of them.
TEST(Program, VersionHelpAndBadOptionExitCodes) {
  testing::TempHome home;
  auto v = run_process({orbivane_binary(), "-version"});
  EXPECT_EQ(v.exit_code, 0);
  static const std::regex line(
      R"(1\.13\.0 \(commit [0-9a-f]{7}, built [0-9T:Z-]{20}, linux/amd64, g\+\+ [^)]+\)\n)");
  EXPECT_TRUE(std::regex_match(v.out, line)) << v.out;
  // TempHome creates only the home and tmp folders, so a config folder found here would have been
  // made by the -version run.
  EXPECT_FALSE(std::filesystem::exists(home.config()));

  auto h = run_process({orbivane_binary(), "-h"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_NE(h.out.find("用法: orbivane"), std::string::npos);

  auto bad = run_process({orbivane_binary(), "-no-such-option"});
  // Status 2 keeps a mistyped option apart from the 1 that the tests below expect when the program
  // cannot start.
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
  // The home is new for this test, so whatever lies in the folder comes from this run; the first
  // entry is read whatever its name.
  const auto text = testing::read_text(std::filesystem::directory_iterator(logs)->path());
  EXPECT_NE(text.find("[Orbivane] "), std::string::npos);
  EXPECT_NE(text.find(" 版本 "), std::string::npos);
}

TEST(Program, ConnectWithoutADisplayFails) {
  testing::TempHome home;
  home.env().unset("DISPLAY");
  // The server address is on loopback, so the test needs no outside network. Only the start of the
  // message is compared, which leaves the reason after the colon open.
  auto r = run_process({orbivane_binary(), "-no-log", "-server", "http://127.0.0.1:1", "-connect", "123456789",
                        "-connect-pass", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("打开远程窗口失败: "), std::string::npos) << r.err;
}

// A copy installed in the standard folder undoes what it set up, ends its running
// copy, and is deleted with its folder once it has exited.
TEST(Program, UninstallUndoesTheInstallationAndDeletesTheProgramAfterItsExit) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  testing::TempHome home;
  home.env().unset("DISPLAY");
  const fs::path folder = home.home() / ".local" / "opt" / "orbivane";
  const fs::path exe = folder / "orbivane";
  fs::create_directories(folder);
  // The uninstall deletes the executable it runs from, so the test works on a copy under the
  // temporary home and leaves the built binary alone.
  fs::copy_file(orbivane_binary(), exe);

  auto installed = run_process({exe.string(), "-install-autostart"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "已注册开机自启: \"" + exe.string() + "\" -tray -silent\n");
  const fs::path autostart = home.config() / "autostart" / "OrbivaneAgent.desktop";
  ASSERT_TRUE(fs::exists(autostart));

  // A running copy registers the programs-list entry.
  testing::ChildProcess running({exe.string(), "-ui-listen", "127.0.0.1:0", "-server", "http://127.0.0.1:9"});
  ASSERT_TRUE(running.wait_for_output("界面地址", 30s)) << running.output();
  const fs::path entry = home.data() / "applications" / "orbivane.desktop";
  // The entry may appear later than the address line that was just awaited, so it is polled for
  // rather than checked once.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(entry); })) << running.output();
  EXPECT_EQ(run_process({"/usr/bin/desktop-file-validate", entry.string()}).exit_code, 0);
  const fs::path shortcut = home.home() / "Desktop" / "Orbivane.desktop";
  fs::create_directories(shortcut.parent_path());
  // None of the runs above is expected to make a desktop shortcut, so the test puts one there for
  // the uninstall to find.
  testing::write_text(shortcut, "[Desktop Entry]\n");
  const fs::path config = home.config() / "Orbivane";
  const fs::path logs = home.state() / "Orbivane" / "logs";
  // Both folders have to exist before the uninstall; otherwise their absence afterwards would
  // prove nothing.
  ASSERT_TRUE(fs::is_directory(config));
  ASSERT_TRUE(fs::is_directory(logs));

  auto r = run_process({exe.string(), "-uninstall", "-silent"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Comparing the full text pins the order of the steps and the count of ended copies, which is 1
  // for the child started above.
  EXPECT_EQ(r.out, "· 已取消开机自启\n· 已结束 1 个正在运行的 Orbivane\n· 已删除快捷方式 " + shortcut.string() +
                       "\n· 已移除程序列表登记\n· 已删除 " + config.string() + "\n· 已删除 " + logs.string() +
                       "\n· 程序文件将在退出后删除\n卸载完成，程序即将退出。\n");
  // wait gives -2 while the child is still running, so any other value means that it has ended.
  EXPECT_NE(running.wait(10s), -2) << "the running copy was ended";
  for (const fs::path& gone : {autostart, entry, shortcut, config, logs}) EXPECT_FALSE(fs::exists(gone)) << gone;
  // The uninstalling process has already exited here, but its folder may outlive it for a while,
  // hence the polling for up to 40 seconds.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(folder); }, 40s)) << "the program and its folder stay";
}

}  // namespace
}  // namespace orbivane
