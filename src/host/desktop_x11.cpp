// The X11 desktop: RandR monitors and MIT-SHM capture of the display named by
// DISPLAY, XTest input, the platform's video encoder, and the freedesktop folders.
#include "host/desktop.hpp"

#include "base/file.hpp"
#include "host/recorder.hpp"
#include "host/user_dirs.hpp"
#include "p2p/stun.hpp"
#include "privacy/privacy.hpp"
#include "screen/cover.hpp"
#include "vdisplay/vdisplay.hpp"

#include <cstdlib>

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

  // The session services come with their Linux backends.
  std::unique_ptr<ClipboardSync> NewClipboard(std::function<base::Result<void>(std::string_view)>) override {
    return nullptr;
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
};

}  // namespace

std::unique_ptr<Desktop> NewDesktop() { return std::make_unique<x11Desktop>(); }

}  // namespace orbivane::host
