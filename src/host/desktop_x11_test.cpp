#include "host/desktop.hpp"

#include "tests/support/env.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace orbivane::host {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(DesktopX11DownloadDir, FollowsTheUsersDownloadFolder) {
  testing::TempHome home;
  const fs::path h = home.home();
  home.env().unset("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(NewDesktop()->DownloadDir(), h / "Downloads" / "Orbivane");

  fs::create_directories(home.config());
  write_text(home.config() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(NewDesktop()->DownloadDir(), h / "下载" / "Orbivane");

  home.env().set("XDG_DOWNLOAD_DIR", "relative/dl");  // ignored
  EXPECT_EQ(NewDesktop()->DownloadDir(), h / "下载" / "Orbivane");
  home.env().set("XDG_DOWNLOAD_DIR", "/srv/dl");
  EXPECT_EQ(NewDesktop()->DownloadDir(), fs::path("/srv/dl/Orbivane"));
}

TEST(DesktopX11DownloadDir, RelativeWithoutHome) {
  testing::TempHome home;
  home.env().unset("XDG_DOWNLOAD_DIR");
  home.env().unset("XDG_CONFIG_HOME");
  home.env().unset("HOME");
  EXPECT_EQ(NewDesktop()->DownloadDir(), fs::path("Orbivane"));
}

}  // namespace
}  // namespace orbivane::host
