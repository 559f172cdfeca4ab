#include "app/entry.hpp"

#include "buildinfo/buildinfo.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace orbivane::app {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
  bool detached;
};

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() { home_.env().unset("DISPLAY"); }

  Outcome run(std::vector<std::string> args) {
    auto out = std::make_shared<testing::MemoryWriter>();
    auto err = std::make_shared<testing::MemoryWriter>();
    bool detached = false;
    const int code = Main(args, Process{out, err, [&] { detached = true; }});
    return Outcome{code, out->text(), err->text(), detached};
  }
  fs::path configDir() const { return home_.config() / "Orbivane"; }
  fs::path logDir() const { return home_.state() / "Orbivane" / "logs"; }

  testing::TempHome home_;
};

TEST_F(EntryTest, VersionPrintsOnlyTheLineAndTouchesNothing) {
  const Outcome r = run({"-diag", "-version", "-fix-firewall", "-no-such=1"});
  EXPECT_EQ(r.code, 2);  // an unknown option is a complaint before anything else
  const Outcome v = run({"-diag", "-version", "-fix-firewall"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, buildinfo::VersionLine() + "\n");
  EXPECT_EQ(v.err, "");
  EXPECT_FALSE(fs::exists(configDir()));
  EXPECT_FALSE(fs::exists(logDir()));
}

TEST_F(EntryTest, ModesAreChosenInTheirFixedOrder) {
  // The report's STUN check stays on loopback; the firewall finds no tool to run.
  home_.env().set("ORBIVANE_STUN_FALLBACK", "stun:127.0.0.1:9");
  const fs::path noTools = home_.home() / "no-tools";
  fs::create_directories(noTools);
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // its beginning
    std::string err;  // its beginning
  } cases[] = {
      {{"-remove-autostart", "-install-autostart"}, 0, "已注册开机自启: \"" + exe + "\" -tray -silent\n", ""},
      {{"-autostart-status", "-selftest=/tmp/x.png"}, 0, "开机自启：已启用\n  \"" + exe + "\" -tray -silent\n", ""},
      {{"-autostart-status", "-remove-autostart"}, 0, "已取消开机自启\n", ""},
      {{"-autostart-status"}, 0, "开机自启：未启用\n", ""},
      {{"-uninstall", "-diag", "-install-autostart"}, 0, "Orbivane 客户端诊断报告\n", ""},
      // Without any X display the self-test cannot find a screen.
      {{"-selftest", "/tmp/x.png", "-tray"}, 1, "", "自检失败: 拿不到屏幕尺寸（可能运行在无桌面会话中）\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.args[0] << ": " << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args[0] << ": " << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_FALSE(fs::exists(home_.config() / "autostart" / "OrbivaneAgent.desktop"));

  // The firewall comes before the report: as root it finds no firewall to open, as
  // anyone else no pkexec to ask with.
  home_.env().set("PATH", noTools.string());
  const Outcome fw = run({"-diag", "-fix-firewall"});
  EXPECT_EQ(fw.out.find("诊断报告"), std::string::npos) << fw.out;
  if (geteuid() == 0) {
    EXPECT_EQ(fw.code, 0) << fw.err;  // its box goes to the terminal itself
    EXPECT_EQ(fw.out, "");
  } else {
    EXPECT_EQ(fw.code, 1);
    EXPECT_TRUE(fw.err.starts_with("申请管理员权限失败: ")) << fw.err;
  }

  // Every mode after the version line has located (and made) the configuration folder.
  EXPECT_TRUE(fs::is_directory(configDir()));
  EXPECT_EQ(fs::status(configDir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EntryTest, HelpAndComplaintsGoToTheirStreams) {
  const Outcome h = run({"-h"});
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("-fix-firewall"), std::string::npos);
  EXPECT_EQ(h.err, "");
  const Outcome bad = run({"-no-such-option"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("未知选项: -no-such-option\n用法: orbivane")) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST_F(EntryTest, UnlocatableConfigurationIsFatal) {
  home_.env().unset("HOME");
  home_.env().unset("XDG_CONFIG_HOME");
  const Outcome r = run({"-diag"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "定位配置目录失败: neither $XDG_CONFIG_HOME nor $HOME are defined\n");
}

TEST_F(EntryTest, NormalRunLogsTheVersionThenNeedsADisplay) {
  ::unsetenv("DISPLAY");
  const Outcome r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "没有可用的图形显示（DISPLAY）；可加上 -ui-listen 127.0.0.1:0 在浏览器里打开界面\n");
  EXPECT_NE(r.out.find("[Orbivane] "), std::string::npos);
  EXPECT_NE(r.out.find(" 版本 " + buildinfo::VersionLine() + "\n"), std::string::npos);
  EXPECT_NE(r.out.find(" 日志目录: " + logDir().string() + "\n"), std::string::npos);
  ASSERT_TRUE(fs::is_directory(logDir()));
  const auto files = std::distance(fs::directory_iterator(logDir()), fs::directory_iterator());
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(r.detached);
}

TEST_F(EntryTest, LogFolderChoices) {
  const fs::path custom = home_.home() / "my-logs";
  Outcome r = run({"-log-dir", custom.string()});
  EXPECT_NE(r.out.find("日志目录: " + custom.string()), std::string::npos);
  EXPECT_TRUE(fs::is_directory(custom));

  // -no-log wins over -log-dir: no file at all, only the console copy.
  const fs::path unused = home_.home() / "unused";
  r = run({"-no-log", "-log-dir", unused.string()});
  EXPECT_FALSE(fs::exists(unused));
  EXPECT_FALSE(fs::exists(logDir()));
  EXPECT_NE(r.out.find("版本 "), std::string::npos);
  EXPECT_EQ(r.out.find("日志目录"), std::string::npos);

  // -silent: nothing is copied to the console; the file still gets the lines. (The
  // terminal itself is let go once the window is up, and there is no display here.)
  r = run({"-silent"});
  EXPECT_FALSE(r.detached);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(fs::is_directory(logDir()));
  const auto log = testing::read_text(fs::directory_iterator(logDir())->path());
  EXPECT_NE(log.find("版本 "), std::string::npos);
}

TEST_F(EntryTest, UnusableLogFolderIsFatal) {
  testing::write_text(home_.home() / "file", "x");
  const Outcome r = run({"-log-dir", (home_.home() / "file" / "logs").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("日志初始化失败: 创建日志目录 ")) << r.err;
}

}  // namespace
}  // namespace orbivane::app
