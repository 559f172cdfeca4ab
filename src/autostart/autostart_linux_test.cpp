/*
 * Exercises Install, Status and Remove on real files, with a fresh temporary home in each test.
 * The round-trip test checks every written entry with desktop-file-validate, Status and the
 * parser, and where possible has gio launch a probe script that records its arguments. The
 * remaining tests cover replacement, missing folders, blank paths, and disabled or damaged
 * entries. The validator and gio are expected under /usr/bin.
 */
#include "autostart/autostart.hpp"

#include "autostart/desktop_entry.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace orbivane::autostart {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// desktop-file-validate's verdict: empty when the file is valid.
std::string validate(const fs::path& file) {
  const auto r = testing::run_process({"/usr/bin/desktop-file-validate", file.string()});
  // Output that mentions an error counts as invalid even when the exit code is 0.
  if (r.exit_code == 0 && r.out.find("error") == std::string::npos) return "";
  return r.out + r.err;
}

// A program that writes the arguments it was started with, one per line.
void writeArgsProbe(const fs::path& exe, const fs::path& out) {
  fs::create_directories(exe.parent_path());
  // Writes to a .part file and renames it, so the output appears only when complete and can be
  // read as soon as it exists. "$0" puts the program's own path on the first line. The output path
  // stands in single quotes and must not contain one, so it lies outside the case's folder, which
  // may be "it's".
  testing::write_text(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() +
                               ".part' && mv -f '" + out.string() + ".part' '" + out.string() + "'\n");
  // The launcher can start the script only with its execute bit set.
  fs::permissions(exe, fs::perms::owner_all);
}

TEST(Autostart, AnyPathRoundTrips) {
  // The cases mix characters that matter to different layers: blanks, quotes, $, backticks and
  // backslashes for the quoting, and % for field codes. "%u" has to reach the program as those two
  // characters, not as something the launcher fills in.
  const struct {
    std::string folder;
    std::vector<std::string> args;
  } cases[] = {
      {"plain", {"-tray", "-silent"}},
      {"with blank", {"-tray", "-silent"}},
      {"quote\"d", {"-tray"}},
      {"it's", {}},
      {"dollar$HOME", {"-x=$HOME"}},
      {"back`tick`", {"a b"}},
      {"back\\slash\\\\", {"c:\\x"}},
      {"100% sure", {"%u", "50%"}},
      {"percent args", {"%u", "50%", "%%"}},
      {"中文 目录", {"-tray", "-silent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // A new home for each case, so args.txt from the case before cannot satisfy the wait below.
    TempHome home;
    const fs::path exe = home.home() / c.folder / "orbivane";
    const fs::path out = home.home() / "args.txt";
    writeArgsProbe(exe, out);

    ASSERT_TRUE(Install(exe, c.args));
    const fs::path entry = EntryPath();
    EXPECT_EQ(entry, home.config() / "autostart/OrbivaneAgent.desktop");
    EXPECT_EQ(validate(entry), "");

    // Builds the display form separately from the code under test: only a double quote gets a
    // backslash, and arguments are joined as they are.
    std::string want = "\"";
    for (const char ch : exe.string()) want += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    want += "\"";
    for (const auto& a : c.args) want += " " + a;
    auto status = Status();
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->present);
    EXPECT_EQ(status->command, want);

    // The display form cannot tell the one argument "a b" from two, so the stored Exec is split
    // and compared argument by argument.
    auto groups = ParseEntry(testing::read_text(entry));
    ASSERT_TRUE(groups);
    auto argv = SplitExec(EntryValue(*groups, "Desktop Entry", "Exec").value_or(""));
    ASSERT_TRUE(argv);
    std::vector<std::string> expected{exe.string()};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(*argv, expected);
    EXPECT_EQ(EntryValue(*groups, "Desktop Entry", "X-GNOME-Autostart-enabled"), "true");

    // GLib's launcher, as a desktop session would start it, gives the program the same
    // arguments. (GLib looks the program up before it undoes %%, so it cannot start one
    // with a % in its path; the arguments it does decode.)
    if (exe.string().find('%') != std::string::npos) continue;
    const auto launched = testing::run_process({"/usr/bin/gio", "launch", entry.string()});
    ASSERT_EQ(launched.exit_code, 0) << launched.err;
    // The launch command can return before the probe has written its file.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(out); }, std::chrono::seconds(30)));
    std::string lines;
    for (const auto& a : expected) lines += a + "\n";
    EXPECT_EQ(testing::read_text(out), lines);
  }
}

TEST(Autostart, InstallReplacesAndRemoveIsIdempotent) {
  TempHome home;
  ASSERT_TRUE(Install("/opt/first", {"-a"}));
  ASSERT_TRUE(Install("/opt/second", {"-tray", "-silent"}));
  EXPECT_EQ(Status()->command, "\"/opt/second\" -tray -silent");
  // Mode 0644: the temporary file starts out private to its owner, so this shows that the mode was
  // widened before the rename.
  EXPECT_EQ(fs::status(EntryPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // No temporary file is left beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(EntryPath().parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(Remove());
  EXPECT_FALSE(fs::exists(EntryPath()));
  ASSERT_TRUE(Remove());
  auto status = Status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->present);
  EXPECT_EQ(status->command, "");
}

TEST(Autostart, MissingFolderIsNotRegistered) {
  TempHome home;
  // Status and Remove are to leave this folder uncreated, which the check after them confirms.
  ASSERT_FALSE(fs::exists(home.config()));
  auto status = Status();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_FALSE(status->present);
  EXPECT_TRUE(Remove());
  EXPECT_FALSE(fs::exists(home.config()));

  // A file where the folder should be is no registration either.
  testing::write_text(home.config(), "not a folder");
  // The lookup now fails with ENOTDIR instead of ENOENT, and both count as no entry.
  EXPECT_FALSE(Status()->present);
  EXPECT_TRUE(Remove());
  // Install has to create folders below the path, which a plain file there prevents.
  auto installed = Install("/opt/orbivane", {});
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text().starts_with("打开自启目录失败: ")) << installed.error().text();
}

TEST(Autostart, BlankPathIsRefusedAndNothingWritten) {
  TempHome home;
  for (const std::string blank : {"", "   ", "\t \n"}) {
    auto r = Install(blank, {"-tray"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "可执行文件路径为空");
  }
  // The refusal comes before the autostart folder would be made.
  EXPECT_FALSE(fs::exists(home.config() / "autostart"));
}

TEST(Autostart, DisabledOrBrokenEntries) {
  TempHome home;
  fs::create_directories(EntryPath().parent_path());
  const std::string head = "[Desktop Entry]\nType=Application\nName=Orbivane\n";
  // Exec is valid here and in the next case, so only the switch can make the entry count as
  // absent.
  testing::write_text(EntryPath(), head + "Exec=/opt/o -tray\nHidden=true\n");
  EXPECT_FALSE(Status()->present);
  testing::write_text(EntryPath(), head + "Exec=/opt/o -tray\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(Status()->present);
  // The quote never closes: a damaged entry is an error, not a missing registration.
  testing::write_text(EntryPath(), head + "Exec=\"/opt/o -tray\n");
  auto broken = Status();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("读取自启项失败: ")) << broken.error().text();
  // No Exec key at all is an error too.
  testing::write_text(EntryPath(), head);
  EXPECT_FALSE(Status());

  // Unreadable (as root every file is readable, so only when not root).
  if (::geteuid() != 0) {
    testing::write_text(EntryPath(), head + "Exec=/opt/o\n");
    // Asking for the file's status needs no read permission on it, so Status gets past that step
    // and fails on the read.
    fs::permissions(EntryPath(), fs::perms::none);
    EXPECT_FALSE(Status());
  }
}

}  // namespace
}  // namespace orbivane::autostart
