// The X11 desktop: RandR monitors and MIT-SHM capture of the display named by
// DISPLAY, XTest input, the platform's video encoder, and the freedesktop folders.
#include "host/desktop.hpp"

#include "base/file.hpp"
#include "clipboard/sync.hpp"
#include "host/recorder.hpp"
#include "host/user_dirs.hpp"
#include "p2p/stun.hpp"
#include "privacy/privacy.hpp"
#include "screen/cover.hpp"
#include "vdisplay/vdisplay.hpp"

#include <cstdlib>
#include <mutex>

namespace orbivane::host {

namespace fs = std::filesystem;

namespace {

// $key (XDG_DOWNLOAD_DIR, XDG_VIDEOS_DIR…) when it is absolute, else what
// user-dirs.dirs names.
std::optional<fs::path> xdgUserDir(const char* key, const base::Result<fs::path>& home) {
  if (const char* v = std::getenv(key); v != nullptr && *v != '\0') {
    fs::path p(v);
    if (p.is_absolute()) return p;
  }
  auto config = base::user_config_dir();
  if (!config) return std::nullopt;
  auto text = base::read_file(*config / "user-dirs.dirs", kMaxUserDirsFile);
  if (!text) return std::nullopt;
  auto dir = parseUserDirs(*text, key, home ? home->string() : std::string());
  if (!dir) return std::nullopt;
  return fs::path(*dir);
}

// A session's clipboard sync on the desktop's clipboard.
class clipboardSync final : public ClipboardSync {
 public:
  clipboardSync(std::shared_ptr<clipboard::Clipboard> board, clipboard::Sync::SendFn send)
      : sync_(std::move(board), std::move(send)) {}
  void Run(const base::Context& ctx) override { sync_.Run(ctx); }
  void Apply(std::string_view text) override { sync_.Apply(text); }

 private:
  clipboard::Sync sync_;
};

// The session's privacy screen over the X11 overlay.
class privacyShield final : public PrivacyShield {
 public:
  privacyShield(privacy::OverlayFactory make, SendFrameFn notice, std::shared_ptr<logging::Logger> logger)
      : shield_(std::move(make), std::move(notice), std::move(logger)) {}
  void Set(bool on) override { shield_.Set(on); }
  void Close() override { shield_.Close(); }

 private:
  privacy::Shield shield_;
};

class x11Desktop final : public Desktop {
 public:
  std::vector<screen::Monitor> Monitors() override {
    auto list = screen::ListMonitors();
    return list ? std::move(*list) : std::vector<screen::Monitor>{};
  }

  // While the privacy screen is up, pictures of the desktop without it.
  base::Result<std::unique_ptr<screen::Capturer>> OpenCapturer(std::optional<int> monitor) override {
    return screen::NewCovered(monitor, cover_);
  }

  base::Result<std::unique_ptr<inject::Injector>> NewInjector() override { return inject::New(); }

  base::Result<std::unique_ptr<video::Encoder>> NewVideoEncoder(int width, int height, int fps,
                                                                int bitrateKbps) override {
    return video::NewEncoder(width, height, fps, bitrateKbps);
  }

  // The download folder joined with "Orbivane"; ~/Downloads/Orbivane without one;
  // "Orbivane" when there is no home folder.
  fs::path DownloadDir() override {
    const auto home = base::home_dir();
    if (auto dir = xdgUserDir("XDG_DOWNLOAD_DIR", home)) return *dir / "Orbivane";
    if (home) return *home / "Downloads" / "Orbivane";
    return "Orbivane";
  }

  std::vector<std::string> FallbackSTUN() override { return p2p::fallbackSTUN(); }

  // The X11 clipboard is opened for the first session and kept: text that a session
  // put on it stays there (on X11 only while its owner lives). A display that cannot
  // be opened gives a session without clipboard sync; the next session tries again.
  std::unique_ptr<ClipboardSync> NewClipboard(std::function<base::Result<void>(std::string_view)> send) override {
    std::shared_ptr<clipboard::Clipboard> board;
    {
      std::lock_guard lock(clipboardMu_);
      if (!clipboard_) {
        auto opened = clipboard::Open();
        if (!opened) return nullptr;
        clipboard_ = std::move(*opened);
      }
      board = clipboard_;
    }
    return std::make_unique<clipboardSync>(std::move(board), std::move(send));
  }

  std::unique_ptr<PrivacyShield> NewPrivacy(SendFrameFn notice, std::shared_ptr<logging::Logger> logger) override {
    return std::make_unique<privacyShield>(
        [cover = cover_](std::function<void()> onExit) { return privacy::NewOverlay(std::move(onExit), cover); },
        std::move(notice), std::move(logger));
  }
  // Recordings go to the videos folder joined with "Orbivane"; ~/Videos/Orbivane without
  // one; "Orbivane" when there is no home folder.
  std::unique_ptr<SessionRecorder> NewRecorder(int fps, SendFrameFn notice,
                                               std::shared_ptr<logging::Logger> logger,
                                               base::Clock& clock) override {
    auto dir = [] {
      const auto home = base::home_dir();
      if (auto videos = xdgUserDir("XDG_VIDEOS_DIR", home)) return *videos / "Orbivane";
      if (home) return *home / "Videos" / "Orbivane";
      return fs::path("Orbivane");
    };
    return std::make_unique<sessionRecorder>(sessionRecorder::Options{.fps = fps,
                                                                      .dir = dir,
                                                                      .notice = std::move(notice),
                                                                      .logger = std::move(logger),
                                                                      .clock = &clock,
                                                                      .open = {}});
  }
  VirtualDisplays* VDisplays() override { return &vdisplays_; }

 private:
  // The virtual display driver's outputs, shared by every session of this desktop.
  class x11VirtualDisplays final : public VirtualDisplays {
   public:
    proto::VDisplayState Snapshot() override { return vdisplay::Snapshot(*driver_); }
    VDisplayChange Apply(std::string_view op, logging::Logger* logger) override {
      vdisplay::Change c = vdisplay::Apply(*driver_, op, logger);
      return {std::move(c.State), std::move(c.Attached), std::move(c.Detached)};
    }
    base::Result<void> Detach(std::string_view name) override { return driver_->Detach(name); }

   private:
    std::unique_ptr<vdisplay::Driver> driver_ = vdisplay::New();
  };
  x11VirtualDisplays vdisplays_;
  // The privacy overlay's window while it shows; the capturers leave it out.
  std::shared_ptr<screen::Cover> cover_ = std::make_shared<screen::Cover>();
  std::mutex clipboardMu_;
  std::shared_ptr<clipboard::Clipboard> clipboard_;  // under clipboardMu_
};

}  // namespace

std::unique_ptr<Desktop> NewDesktop() { return std::make_unique<x11Desktop>(); }

}  // namespace orbivane::host
