/*
 * Checks the X11 desktop through its public interface: where downloads and recordings land, how
 * clipboard text moves between sessions and the host, and what the privacy screen shows to each
 * side. The folder tests rewrite the environment and the user's folder list inside a temporary
 * home, then ask a new desktop for its answer. The clipboard and privacy tests start a private
 * Xvfb server and set DISPLAY before the desktop opens anything, since the desktop finds its
 * server through that variable. Callbacks may arrive on other threads, so what they collect is
 * kept under a mutex and awaited with a timeout.
 */
#include "host/desktop.hpp"

#include "proto/privacy.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

// After gtest: Xlib's macros must not meet its headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace orbivane::host {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next lookup reads it.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Adds one source at a time, weakest first: the built-in default, then the folder list, then the
// variable, which wins only when it is absolute.
TEST(DesktopX11DownloadDir, FollowsTheUsersDownloadFolder) {
  testing::TempHome home;
  const fs::path h = home.home();
  // A value inherited from the shell running the tests would override both weaker sources.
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
  // Without HOME the folder list could still be found through this variable, so it goes as well.
  home.env().unset("XDG_CONFIG_HOME");
  home.env().unset("HOME");
  EXPECT_EQ(NewDesktop()->DownloadDir(), fs::path("Orbivane"));
}

// Each session's sync runs on the desktop's one clipboard: text a session put there is
// still served once the session is over.
TEST(DesktopX11Clipboard, TextFromASessionOutlivesIt) {
  testing::XvfbDisplay xvfb;
  testing::ScopedEnv env;
  env.set("DISPLAY", xvfb.name());
  auto desktop = NewDesktop();
  // Reads the clipboard as a separate X client, as a user's paste would. A failed read yields a
  // text that matches none of the expected ones.
  const auto theirs = [] {
    const auto r = testing::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o"});
    return r.exit_code == 0 ? r.out : "<failed>";
  };

  std::mutex mu;
  std::vector<std::string> sent;
  auto sync = desktop->NewClipboard([&](std::string_view text) -> base::Result<void> {
    std::lock_guard lock(mu);
    sent.emplace_back(text);
    return {};
  });
  ASSERT_NE(sync, nullptr);
  const base::Context ctx = base::Context::background().with_cancel();
  // Run blocks until ctx is cancelled, so it needs its own thread. The end of the session depends
  // on order: cancel, join, then destroy sync, which the thread still uses until it returns.
  std::jthread run([&] { sync->Run(ctx); });
  sync->Apply("从控制端复制的文字");
  EXPECT_EQ(theirs(), "从控制端复制的文字");
  // xclip stays in the background to serve the selection. Its output goes to /dev/null so that it
  // does not hold the pipes run_process reads from.
  ASSERT_EQ(testing::run_process(
                {"/bin/sh", "-c",
                 "printf 'copied on the host' | /usr/bin/xclip -selection clipboard >/dev/null 2>&1"})
                .exit_code,
            0);
  // Waits until the host's copy has been reported before the next Apply replaces it on the
  // clipboard.
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return !sent.empty();
  }));
  sync->Apply("the last text from the controller");
  ctx.cancel();
  run.join();
  sync.reset();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sent, std::vector<std::string>{"copied on the host"}) << "the applied texts were not sent back";
  }
  // The session object is gone, but the desktop still holds the shared clipboard, which goes on
  // owning the selection.
  EXPECT_EQ(theirs(), "the last text from the controller");

  // The next session starts from what is there, and sends nothing of it.
  auto next =
      desktop->NewClipboard([](std::string_view) -> base::Result<void> { return base::fail("unexpected"); });
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(theirs(), "the last text from the controller");
}

TEST(DesktopX11Clipboard, NoDisplayNoSync) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  // Opening the clipboard fails without a display, and the desktop answers with null instead of an
  // error.
  EXPECT_EQ(NewDesktop()->NewClipboard([](std::string_view) -> base::Result<void> { return {}; }), nullptr);
}

// Where a recording of the X11 desktop lands: the videos folder of the user's folder
// list (or $XDG_VIDEOS_DIR) joined with "Orbivane", else ~/Videos/Orbivane.
TEST(DesktopX11Recorder, SavesInTheUsersVideosFolder) {
  testing::TempHome home;
  const fs::path h = home.home();
  home.env().unset("XDG_VIDEOS_DIR");
  base::ManualClock clock;
  // Makes a whole recording with one frame and returns the folder of the saved file, whose path is
  // the second member of what Set(false) returns. Each call builds a new desktop, so it sees the
  // environment as it is then.
  auto folderOfARecording = [&] {
    auto rec = NewDesktop()->NewRecorder(25, {}, nullptr, clock);
    if (rec == nullptr) return fs::path("no recorder");
    rec->Set(true);
    // One 64 by 64 picture at 4 bytes a pixel: 16384 bytes, with rows 256 bytes apart.
    const std::vector<std::uint8_t> pixels(64 * 64 * 4, 0x40);
    rec->Feed(pixels, 64, 64, 64 * 4);
    return fs::path(rec->Set(false).second).parent_path();
  };
  EXPECT_EQ(folderOfARecording(), h / "Videos" / "Orbivane");
  fs::create_directories(home.config());
  write_text(home.config() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/视频\"\n");
  EXPECT_EQ(folderOfARecording(), h / "视频" / "Orbivane");
  // The folder list still names another folder, so this shows that the variable comes first.
  home.env().set("XDG_VIDEOS_DIR", (h / "clips").string());
  EXPECT_EQ(folderOfARecording(), h / "clips" / "Orbivane");
}

// The desktop's privacy screen and its capturers share what the overlay covers: the
// people at the host see white, the session the desktop, and the hot key tells the
// controller.
TEST(DesktopX11Privacy, TheSessionSeesTheDesktopAndTheHotKeyTellsTheController) {
  testing::XvfbDisplay x({.width = 640, .height = 480});
  testing::ScopedEnv env;
  env.set("DISPLAY", x.name());
  Display* d = x.display();
  XSetWindowAttributes wa{};
  wa.background_pixel = 0xff0000;
  wa.override_redirect = True;
  // Covers x 40 to 239 and y 40 to 139, so the probe point (100, 80) lies inside the red area.
  const Window red = XCreateWindow(d, DefaultRootWindow(d), 40, 40, 200, 100, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel | CWOverrideRedirect, &wa);
  XMapWindow(d, red);
  // Makes the server handle the requests now; the desktop uses a connection of its own and could
  // otherwise look before the window is there.
  XSync(d, False);

  auto desktop = NewDesktop();
  // Opened before the shield exists: the capturer has to notice an overlay that appears later,
  // through the cover both share.
  auto cap = desktop->OpenCapturer(std::nullopt);
  ASSERT_TRUE(cap) << cap.error().text();
  auto out = std::make_shared<testing::MemoryWriter>();
  std::mutex mu;
  std::vector<base::Bytes> notices;
  auto shield = desktop->NewPrivacy(
      [&](std::span<const std::uint8_t> f) -> base::Result<void> {
        std::lock_guard lock(mu);
        notices.emplace_back(f.begin(), f.end());
        return {};
      },
      std::make_shared<logging::Logger>(out, ""));
  ASSERT_NE(shield, nullptr);
  shield->Set(true);
  EXPECT_TRUE(out->waitFor("[隐私屏] 遮挡层已显示"));
  // What the session gets. Pixels are 4 bytes, blue first, so (100, 80) starts at (80 * 640 + 100)
  // * 4 = 205200. The failure value has bits above the 24 colour bits and cannot equal a real
  // pixel.
  auto pixelAt = [&](int px, int py) {
    auto pic = (*cap)->Grab();
    if (!pic) return 0xdeadbeefu;
    const std::uint8_t* p = pic->data() + (static_cast<std::size_t>(py) * 640 + px) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  };
  // What a person at the host sees, read from the root window at 3 bytes a pixel: (100, 80) starts
  // at 51300 * 3 = 153900.
  auto screenAt = [&](int px, int py) {
    const auto v = testing::windowPixels(d, DefaultRootWindow(d), 640, 480);
    const std::size_t i = (static_cast<std::size_t>(py) * 640 + px) * 3;
    return v.empty() ? 0xdeadbeefu : (std::uint32_t{v[i + 2]} << 16) | (std::uint32_t{v[i + 1]} << 8) | v[i];
  };
  EXPECT_EQ(screenAt(100, 80), 0xffffffu);
  EXPECT_EQ(pixelAt(100, 80), 0xff0000u);

  // Ctrl+Alt+Shift+P: the modifiers go down first, so they are already held when P arrives, and
  // are released in reverse order.
  for (KeySym k : {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_p}) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
  for (KeySym k : {XK_p, XK_Shift_L, XK_Alt_L, XK_Control_L}) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, 0);
  XSync(d, False);
  EXPECT_TRUE(out->waitFor("[隐私屏] 本机用户按热键收起遮挡"));
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return notices.size() == 1;
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(notices.size(), 1u);
    // The single notice decodes to false, telling the controller that the screen is now off.
    EXPECT_EQ(proto::DecodePrivacy(notices[0]), false);
  }
  EXPECT_TRUE(testing::eventually([&] { return screenAt(100, 80) == 0xff0000u; }));

  shield->Set(true);  // the same overlay again
  EXPECT_TRUE(testing::eventually([&] { return screenAt(100, 80) == 0xffffffu; }));
  EXPECT_EQ(pixelAt(100, 80), 0xff0000u);
  shield->Close();
  // Checked without waiting, so Close must have removed the overlay by the time it returns.
  EXPECT_EQ(testing::findTopLevel(d, "OrbivanePrivacyOverlay"), 0u);
  EXPECT_EQ(screenAt(100, 80), 0xff0000u);
}

}  // namespace
}  // namespace orbivane::host
