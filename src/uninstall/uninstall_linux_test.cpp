/*
 * Checks the uninstall with real files and processes inside a temporary home. One test lets a
 * child process uninstall itself and exit, so that the deletion script does its work. The others
 * call RunWith in the test process; a script left there would wait for the test itself, so
 * endScripts kills it. The rest covers the package lookup, the failures that end a run, the folder
 * check and the programs-list entry. Each Sandbox supplies its own package folder and system data
 * folder, which keeps the machine's own entries out.
 */
#include "uninstall/uninstall.hpp"

#include "autostart/autostart.hpp"
#include "autostart/desktop_entry.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"
#include "uninstall/detail.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace orbivane::uninstall {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using Steps = std::vector<std::string>;

// The build supplies the path as a macro. The first test copies this program under the name
// orbivane and starts it with "wait" or "run".
const fs::path kProbe = ORBIVANE_UNINSTALL_PROBE;

// Makes a real copy with an inode of its own. endOtherCopies matches by device and inode, so with
// hard links two programs would count as one.
fs::path copyProgram(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

// The name's start and end repeat the pattern in scheduleDeletion and must change along with it,
// or the checks for "no script left" would pass without seeing anything.
std::vector<fs::path> scriptsIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("orbivane-uninstall-") && name.ends_with(".sh")) out.push_back(it->path());
  }
  return out;
}

// The processes whose command line mentions text (a script path): found by what they
// run, so that only this test's own are touched.
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // An ended process that has not been reaped yet has an empty command line, so it no longer
    // matches.
    if (testing::read_text(it->path() / "cmdline").find(text) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Ends this test's deletion scripts (they wait for the test process itself).
void endScripts(const fs::path& tmp) {
  // Killing the shell keeps it from deleting anything once its wait of about 30 seconds runs out.
  // The script file itself stays in the temporary folder.
  for (const auto& script : scriptsIn(tmp)) {
    for (const pid_t pid : processesMentioning(script.string())) ::kill(pid, SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return processesMentioning(script.string()).empty(); }));
  }
}

// Keeps the step lines without their bullet and error lines whole, so an unexpected error breaks
// the comparison with the expected steps. Other output is ignored.
Steps stepsOf(const std::string& output) {
  Steps out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    const auto nl = output.find('\n', pos);
    // Without a last newline the length is huge, and substr cuts it at the end of the text.
    const std::string line = output.substr(pos, nl - pos);
    // The bullet takes more than one byte in UTF-8, so the length is taken from the string and not
    // counted by hand.
    if (line.starts_with("· ")) out.push_back(line.substr(std::string("· ").size()));
    if (line.starts_with("error: ")) out.push_back(line);
    // Needed before the next line: npos + 1 wraps to 0 and the loop would start over for ever.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Returns nothing for a valid entry and the tool's output otherwise, so a failed comparison shows
// the reason. The word "error" counts even when the exit code is 0.
std::string validate(const fs::path& file) {
  const auto r = testing::run_process({"/usr/bin/desktop-file-validate", file.string()});
  if (r.exit_code == 0 && r.out.find("error") == std::string::npos) return "";
  return r.out + r.err;
}

// A home with no system entries and no package database in sight.
struct Sandbox {
  // Must stay the first member: members are set up in order of declaration, and those below read
  // TMPDIR or build on the home's path.
  TempHome home;
  fs::path tmp = fs::path(std::getenv("TMPDIR"));
  fs::path info = home.home() / "dpkg-info";
  fs::path systemData = home.home() / "system-share";
  Sandbox() {
    fs::create_directories(info);
    // This folder is not created here, so at first no system entry can name the program and keep
    // EnsureAppEntry from writing.
    home.env().set("XDG_DATA_DIRS", systemData.string());
  }
};

// The whole procedure, with the program a real process: a second copy of it runs and
// is ended, the uninstalling copy survives, and once it has exited the script deletes
// the program — with its folder only when that is the install folder.
TEST(Uninstall, RealRunDeletesTheProgramAfterItExits) {
  // The first case has its folder recognised as the standard one, in spite of the capital letter.
  // The other two share a folder outside it and differ in installDir alone, which decides whether
  // the folder goes. The apostrophe tests the script's quoting.
  const struct {
    std::string folder;   // below HOME
    bool giveInstallDir;  // pass the folder as installDir
    bool folderGoes;
  } cases[] = {
      {".local/opt/Orbivane", false, true},
      {"tools/it's mine", false, false},
      {"tools/it's mine", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + (c.giveInstallDir ? " with installDir" : ""));
    Sandbox box;
    const fs::path dir = box.home.home() / c.folder;
    const fs::path exe = copyProgram(kProbe, dir / "orbivane");
    const fs::path extra = dir / "extra.dat";
    testing::write_text(extra, "x");
    // This file is not handed to the uninstaller, so it can only vanish along with the whole
    // folder.
    testing::write_text(dir / "other.txt", "stays unless the folder goes");
    const fs::path config = box.home.config() / "Orbivane", logs = box.home.state() / "Orbivane/logs";
    fs::create_directories(config);
    fs::create_directories(logs);
    testing::write_text(config / "agent.json", "{}");
    const fs::path shortcut = box.home.home() / "Desktop/Orbivane.desktop";
    fs::create_directories(shortcut.parent_path());
    testing::write_text(shortcut, "[Desktop Entry]\n");
    ASSERT_TRUE(autostart::Install(exe, {"-tray", "-silent"}));
    ASSERT_TRUE(EnsureAppEntry(exe, "1.13.0"));

    testing::ChildProcess other({exe.string(), "wait"});
    // Waits until the copy really runs the program. Before that its /proc link may still point
    // elsewhere, and the scan would miss it.
    ASSERT_TRUE(other.wait_for_output("ready"));
    // The uninstaller runs the same file as the copy, so it has to spare itself by its pid. The
    // last folder does not exist and must leave no step.
    testing::ChildProcess uninstaller(
        {exe.string(), "run", box.info.string(), "drop", c.giveInstallDir ? dir.string() : "",
         "+" + extra.string(), config.string(), logs.string(), (box.home.home() / "absent").string()});
    ASSERT_EQ(uninstaller.wait(std::chrono::seconds(60)), 0) << uninstaller.output();
    // The whole list is compared, so the order of the steps is tested as well.
    EXPECT_EQ(stepsOf(uninstaller.output()), (Steps{
                                                 "已取消开机自启",
                                                 "已结束 1 个正在运行的 Orbivane",
                                                 "已删除快捷方式 " + shortcut.string(),
                                                 "已移除程序列表登记",
                                                 "已删除 " + config.string(),
                                                 "已删除 " + logs.string(),
                                                 "程序文件将在退出后删除",
                                             }));
    EXPECT_EQ(other.wait(), -1);
    EXPECT_FALSE(autostart::Status()->present);
    EXPECT_FALSE(fs::exists(box.home.data() / "applications/orbivane.desktop"));
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(shortcut));

    // The script deletes itself last, after the folder. Once no script is left, the folder can be
    // checked below without further waiting. The 60 seconds exceed the script's longest planned
    // waits, about 30 seconds for the process and 8 for its tries.
    EXPECT_TRUE(testing::eventually(
        [&] { return !fs::exists(exe) && !fs::exists(extra) && scriptsIn(box.tmp).empty(); },
        std::chrono::seconds(60)));
    EXPECT_TRUE(testing::eventually([&] { return processesMentioning(box.tmp.string()).empty(); }));
    EXPECT_EQ(fs::exists(dir), !c.folderGoes);
    if (!c.folderGoes) {
      EXPECT_TRUE(fs::exists(dir / "other.txt"));
    }
  }
}

// Run inside the test process: the copy it ends is another process, never the caller;
// the script it leaves is private and quotes every path.
TEST(Uninstall, EndsCopiesButNotItselfAndWritesAPrivateScript) {
  Sandbox box;
  // The apostrophe has to show up as '\'' in the script, which is checked near the end.
  const fs::path home = box.home.home() / "it's home";
  fs::create_directories(home);
  // Only HOME moves. The config and data folders stay where the sandbox has them, so the expected
  // paths below lie partly in each.
  box.home.env().set("HOME", home.string());
  const fs::path exe = copyProgram("/bin/sleep", home / ".local/opt/orbivane/orbivane");
  // Another program with the same name, in another place, is left alone.
  const fs::path namesake = copyProgram("/bin/sleep", box.home.home() / "elsewhere/orbivane");
  testing::ChildProcess copy({exe.string(), "600"});
  testing::ChildProcess stranger({namesake.string(), "600"});
  const fs::path data = box.home.config() / "Orbivane";
  fs::create_directories(data);
  // The desktop folder as the user named it.
  testing::write_text(box.home.config() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
  // The lower-case shortcut on the renamed desktop and the capitalised one in applications are two
  // of the three places shortcutPaths names. The third stays empty and must give no step.
  fs::create_directories(home / "桌面");
  testing::write_text(home / "桌面/orbivane.desktop", "");
  fs::create_directories(box.home.data() / "applications");
  testing::write_text(box.home.data() / "applications/Orbivane.desktop", "");
  ASSERT_TRUE(
      testing::eventually([&] { return fs::exists("/proc/" + std::to_string(copy.pid()) + "/exe"); }));

  // keepData is true, so the data folders are not even looked at. With an empty installDir the
  // folder has to be recognised from the exe's own place.
  const auto out = detail::RunWith(exe, {}, {data, "  "}, "", true, box.info);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.steps, (Steps{
                           "已取消开机自启",
                           "已结束 1 个正在运行的 Orbivane",
                           "已删除快捷方式 " + (home / "桌面/orbivane.desktop").string(),
                           "已删除快捷方式 " + (box.home.data() / "applications/Orbivane.desktop").string(),
                           "已移除程序列表登记",
                           "已按要求保留本地配置与日志",
                           "程序文件将在退出后删除",
                       }));
  EXPECT_EQ(copy.wait(), -1);
  EXPECT_TRUE(fs::exists(data));
  // Signal 0 delivers nothing and only asks whether the process can be signalled. The count of 1
  // in the steps above shows as well that the namesake was not matched.
  EXPECT_EQ(::kill(stranger.pid(), 0), 0);

  const auto scripts = scriptsIn(box.tmp);
  ASSERT_EQ(scripts.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(scripts[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string script = testing::read_text(scripts[0]);
  // RunWith was called in this process, so the script waits for the test itself.
  EXPECT_NE(script.find("pid=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_NE(script.find("rm -f -- " + detail::ShellQuote(exe.string())), std::string::npos) << script;
  // The exe lies in .local/opt/orbivane below the new HOME, so its folder is to be removed without
  // having been passed.
  EXPECT_NE(script.find("rm -rf -- " + detail::ShellQuote(exe.parent_path().string())), std::string::npos)
      << script;
  EXPECT_NE(script.find("it'\\''s home"), std::string::npos) << script;
  // Still waiting for this process: nothing is gone yet.
  EXPECT_TRUE(fs::exists(exe));
  // The test process lives on, so the waiting script has to be ended here.
  endScripts(box.tmp);
}

TEST(Uninstall, PackagedProgramIsLeftToThePackageManager) {
  Sandbox box;
  const fs::path exe = box.home.home() / "pkg/bin/orbivane";
  fs::create_directories(exe.parent_path());
  testing::write_text(exe, "");
  // A list from another package, with an architecture in its name that must be cut off in the
  // answer.
  testing::write_text(box.info / "libfoo1:amd64.list", "/.\n/usr/lib/libfoo.so.1\n");
  testing::write_text(box.info / "orbivane:amd64.list",
                      "/.\n/usr\n" + exe.string() + "\n/usr/bin/orbivane\n");
  // Not a .list file, so the paths in it must not count; the lookup of /usr/bin/other below
  // depends on that.
  testing::write_text(box.info / "orbivane.md5sums", exe.string() + "\n/usr/bin/other\n");

  EXPECT_EQ(PackageOf(exe, box.info), "orbivane");
  EXPECT_EQ(PackageOf("/usr/bin/orbivane", box.info), "orbivane");
  EXPECT_EQ(PackageOf("/bin/orbivane", box.info), "orbivane");  // usr-merged systems
  EXPECT_EQ(PackageOf("/usr/bin/other", box.info), std::nullopt);
  EXPECT_EQ(PackageOf("/usr/lib/libfoo.so.1", box.info), "libfoo1");
  // Lines are compared whole whatever they name, so a listed folder is found like a file. Only the
  // orbivane list holds this one.
  EXPECT_EQ(PackageOf("/usr", box.info), "orbivane");
  EXPECT_EQ(PackageOf(exe, box.home.home() / "no-such-dir"), std::nullopt);
  EXPECT_EQ(PackageOf("", box.info), std::nullopt);
  // The real package database knows its own tools.
  EXPECT_EQ(PackageOf("/usr/bin/desktop-file-validate"), "desktop-file-utils");

  // keepData is false and the exe exists, so the package alone is what stops the deletion.
  const auto out = detail::RunWith(exe, {}, {}, "", false, box.info);
  ASSERT_FALSE(out.error) << out.error->text();
  ASSERT_FALSE(out.steps.empty());
  EXPECT_EQ(out.steps.back(), "程序由软件包 orbivane 安装，请用软件包管理器卸载（sudo apt remove orbivane）");
  // No deletion step, no script and the exe still in place: scheduleDeletion was never reached.
  EXPECT_EQ(std::count(out.steps.begin(), out.steps.end(), "程序文件将在退出后删除"), 0);
  EXPECT_TRUE(scriptsIn(box.tmp).empty());
  EXPECT_TRUE(fs::exists(exe));
}

TEST(Uninstall, FailuresThatEndTheRun) {
  {
    SCOPED_TRACE("autostart entry cannot be removed");
    Sandbox box;
    // A folder with something in it stands where the entry file belongs, so deleting the entry as
    // a file fails.
    fs::create_directories(autostart::EntryPath() / "in-the-way");
    const auto out = detail::RunWith(box.home.home() / "x", {}, {}, "", false, box.info);
    // The log-in start is the first stage, and its failure must leave no step behind.
    EXPECT_TRUE(out.steps.empty());
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->text().starts_with("取消开机自启失败: 删除自启项失败: ")) << out.error->text();
  }
  {
    SCOPED_TRACE("blank program path");
    Sandbox box;
    // The blank path passes through every stage: the search for copies fails and is skipped, no
    // package is found, and only the scheduling at the end refuses.
    const auto out = detail::RunWith("", {}, {}, "", true, box.info);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), "安排删除程序文件失败: 程序路径为空");
    ASSERT_FALSE(out.steps.empty());
    EXPECT_EQ(out.steps.front(), "已取消开机自启");
    EXPECT_TRUE(out.steps[1].starts_with("结束残留进程时出错（已跳过）: ")) << out.steps[1];
    EXPECT_EQ(out.steps.back(), "已按要求保留本地配置与日志");
  }
  {
    SCOPED_TRACE("no temporary folder for the script");
    Sandbox box;
    const fs::path exe = box.home.home() / "tools/orbivane";
    fs::create_directories(exe.parent_path());
    testing::write_text(exe, "");
    // Changed after the sandbox is set up, so that creating the script is the one thing that
    // fails.
    box.home.env().set("TMPDIR", (box.home.home() / "no-such-tmp").string());
    const auto out = detail::RunWith(exe, {}, {}, "", false, box.info);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->text().starts_with("安排删除程序文件失败: ")) << out.error->text();
    // No data folders were given and keepData is false, so no step comes between the entry and the
    // failed scheduling.
    EXPECT_EQ(out.steps.back(), "已移除程序列表登记");
  }
}

TEST(Uninstall, StandardInstallFolder) {
  // The check works on the text of the paths, so none of these folders has to exist. The cases
  // cover a trailing slash, "..", a folder in between and other letter case. Refused are a longer
  // name, a place outside .local/opt, that folder itself, and /home/uu, which merely starts like
  // /home/u.
  const struct {
    std::string folder;
    bool standard;
  } cases[] = {
      {"/home/u/.local/opt/orbivane", true},
      {"/home/u/.local/opt/Orbivane/", true},
      {"/home/u/.local/opt/x/../orbivane", true},
      {"/home/u/.local/opt/vendor/ORBIVANE", true},
      {"/home/u/.local/opt/orbivane2", false},
      {"/home/u/.local/orbivane", false},
      {"/home/u/.local/opt", false},
      {"/opt/orbivane", false},
      {"/home/uu/.local/opt/orbivane", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::IsStandardInstallFolder(c.folder, "/home/u"), c.standard) << c.folder;
  EXPECT_EQ(detail::ShellQuote("it's"), "'it'\\''s'");
  // Inside single quotes the shell leaves $, backticks and backslashes alone; only the quote
  // itself needs special treatment.
  EXPECT_EQ(detail::ShellQuote("$(x) `y` \\"), "'$(x) `y` \\'");
}

TEST(AppEntry, WritesAValidEntryUnlessAnotherNamesUs) {
  Sandbox box;
  // The file is never created, as EnsureAppEntry does not ask whether it exists. The space in the
  // path tests the quoting in Exec.
  const fs::path exe = box.home.home() / "my apps/orbivane";
  const fs::path entry = box.home.data() / "applications/orbivane.desktop";
  ASSERT_TRUE(EnsureAppEntry(exe, "1.13.0"));
  EXPECT_EQ(validate(entry), "");
  auto groups = autostart::ParseEntry(testing::read_text(entry));
  ASSERT_TRUE(groups);
  EXPECT_EQ(autostart::EntryValue(*groups, "Desktop Entry", "Name"), "Orbivane Lumenvo");
  EXPECT_EQ(autostart::EntryValue(*groups, "Desktop Entry", "X-Orbivane-Version"), "1.13.0");
  EXPECT_EQ(autostart::EntryValue(*groups, "Desktop Entry", "Categories"), "Network;RemoteAccess;");
  // Reading the command back must give a single argument in spite of the space.
  EXPECT_EQ(autostart::SplitExec(*autostart::EntryValue(*groups, "Desktop Entry", "Exec")),
            (std::vector<std::string>{exe.string()}));
  EXPECT_EQ(autostart::EntryValue(*groups, "Desktop Action uninstall", "Name"), "卸载 Orbivane");
  EXPECT_EQ(autostart::SplitExec(*autostart::EntryValue(*groups, "Desktop Action uninstall", "Exec")),
            (std::vector<std::string>{exe.string(), "-uninstall"}));

  // Our own entry is no reason to stop: a new version is written over it.
  ASSERT_TRUE(EnsureAppEntry(exe, "1.14.0"));
  EXPECT_NE(testing::read_text(entry).find("X-Orbivane-Version=1.14.0\n"), std::string::npos);

  // An entry made by someone else, in the user's folder or the system's, wins.
  const struct {
    fs::path file;
    std::string text;
    // True when this entry must keep the program's own from being written.
    bool counts;
  } others[] = {
      {box.systemData / "applications/vendor-remote.desktop", "[Desktop Entry]\nName=ORBIVANE Remote\n",
       true},
      {box.systemData / "applications/orbivane.desktop", "[Desktop Entry]\nName=Orbivane\n", true},
      {box.home.data() / "applications/sub/x.desktop", "[Desktop Entry]\nName[zh_CN]=orbivane 远程\n", true},
      {box.systemData / "applications/other.desktop", "[Desktop Entry]\nName=Other\nComment=orbivane\n",
       false},
      {box.systemData / "applications/orbivane.txt", "[Desktop Entry]\nName=Orbivane\n", false},
      {box.systemData / "applications/broken.desktop", "Name=Orbivane\n", false},
  };
  // The entries that count differ in letter case, folder depth or a translated name, and one has
  // the same file name in the system folder. Those that do not have the word only in a comment,
  // the wrong extension, or no group header.
  for (const auto& o : others) {
    SCOPED_TRACE(o.file.string());
    // The own entry goes first, so that its presence afterwards shows whether this call wrote it.
    ASSERT_TRUE(RemoveAppEntry());
    fs::create_directories(o.file.parent_path());
    testing::write_text(o.file, o.text);
    ASSERT_TRUE(EnsureAppEntry(exe, "1.13.0"));
    EXPECT_EQ(fs::exists(entry), !o.counts);
    // Otherwise this entry would decide the next case too.
    fs::remove(o.file);
  }

  ASSERT_TRUE(RemoveAppEntry());
  EXPECT_FALSE(fs::exists(entry));
  // Nothing is left to remove by now, and that still counts as success.
  EXPECT_TRUE(RemoveAppEntry());

  // A packaged program brings its own entry.
  ASSERT_TRUE(EnsureAppEntry("/usr/bin/desktop-file-validate", "1.13.0"));
  // This program lies outside the home, so the real package database is read and its owner found;
  // nothing is written.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(EnsureAppEntry("  ", "1.13.0"));
}

}  // namespace
}  // namespace orbivane::uninstall
