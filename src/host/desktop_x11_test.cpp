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

// Where a recording of the X11 desktop lands: the videos folder of the user's folder
// list (or $XDG_VIDEOS_DIR) joined with "Orbivane", else ~/Videos/Orbivane.
TEST(DesktopX11Recorder, SavesInTheUsersVideosFolder) {
  testing::TempHome home;
  const fs::path h = home.home();
  home.env().unset("XDG_VIDEOS_DIR");
  base::ManualClock clock;
  auto folderOfARecording = [&] {
    auto rec = NewDesktop()->NewRecorder(25, {}, nullptr, clock);
    if (rec == nullptr) return fs::path("no recorder");
    rec->Set(true);
    const std::vector<std::uint8_t> pixels(64 * 64 * 4, 0x40);
    rec->Feed(pixels, 64, 64, 64 * 4);
    return fs::path(rec->Set(false).second).parent_path();
  };
  EXPECT_EQ(folderOfARecording(), h / "Videos" / "Orbivane");
  fs::create_directories(home.config());
  write_text(home.config() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/视频\"\n");
  EXPECT_EQ(folderOfARecording(), h / "视频" / "Orbivane");
  home.env().set("XDG_VIDEOS_DIR", (h / "clips").string());
  EXPECT_EQ(folderOfARecording(), h / "clips" / "Orbivane");
}

}  // namespace
}  // namespace orbivane::host
