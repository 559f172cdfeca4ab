/*
 * Tests the file helpers against real files in temporary folders, and the user folders against a
 * temporary environment. Each test creates its own folder or home, and within a test the steps
 * build on each other: files are replaced, closed or blocked by what earlier lines left behind.
 */
#include "base/file.hpp"

#include "tests/support/env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace orbivane::base {
namespace {

// The mask drops the file-type bits. The struct starts zeroed, so a failed stat yields 0, which
// matches none of the modes expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(File, WriteFileReplacesWithPermissionAndReadFileHasALimit) {
  testing::TempDir dir;
  const fs::path p = dir.path() / "a.json";
  ASSERT_TRUE(write_file(p, "first version", 0600));
  // Shorter than the first text, so a missing truncation would leave the old tail visible in the
  // read below.
  ASSERT_TRUE(write_file(p, "second", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  auto data = read_file(p, 100);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "second");
  // "second" has 6 bytes, over the limit of 3: the call fails instead of returning a cut-off text.
  EXPECT_FALSE(read_file(p, 3));
  auto missing = read_file(dir.path() / "nope", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(find<SysErrno>(missing.error())->code, ENOENT);
}

TEST(File, ClosedFileRefusesWritesAndSecondCloseSucceeds) {
  testing::TempDir dir;
  auto f = File::Open(dir.path() / "log", File::kWrite | File::kCreate | File::kAppend);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("abc"));
  EXPECT_EQ(f->Size().value(), 3);
  ASSERT_TRUE(f->Close());
  EXPECT_TRUE(f->Close());
  auto w = f->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(is(w.error(), ErrClosed));
}

TEST(File, MakeDirsCreatesParentsWithPermission) {
  testing::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_dirs(deep, 0700));
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_TRUE(make_dirs(deep, 0700));  // already there
  testing::write_text(dir.path() / "file", "x");
  // The recursion reaches "file", finds that it exists but is no folder, and fails before creating
  // anything.
  EXPECT_FALSE(make_dirs(dir.path() / "file" / "sub", 0700));
}

TEST(File, UserFoldersFollowXdgAndIgnoreRelativeValues) {
  testing::TempHome home;
  EXPECT_EQ(user_config_dir().value(), home.config());
  EXPECT_EQ(user_state_dir().value(), home.state());
  // A relative value counts as unset, so the lookup falls back to HOME.
  home.env().set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(user_config_dir().value(), home.home() / ".config");
  home.env().unset("XDG_STATE_HOME");
  EXPECT_EQ(user_state_dir().value(), home.home() / ".local/state");
  // HOME has to go as well, since it alone would still supply the fallback.
  home.env().unset("HOME");
  home.env().unset("XDG_CONFIG_HOME");
  auto none = user_config_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace
}  // namespace orbivane::base
