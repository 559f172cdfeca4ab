// The Windows desktop: GDI monitors and capture, SendInput, the Media Foundation
// encoder, and the user's known folders. The clipboard and the privacy screen come
// with the Windows session services; until then sessions run without them.
#include "host/desktop.hpp"

#include "host/recorder.hpp"
#include "p2p/stun.hpp"
#include "vdisplay/vdisplay.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace orbivane::host {

namespace fs = std::filesystem;

namespace {

// A known folder of the user's (Downloads, Videos) joined with "Orbivane"; the profile's
// folder of that name without one; "Orbivane" when there is no profile.
fs::path knownFolder(const KNOWNFOLDERID& id, const char* fallback) {
  // Starts as null so that the cleanup further down can tell whether the shell handed back a
  // buffer.
  PWSTR path = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
    // p holds its own copy of the text, so the shell's buffer can be freed before the path is
    // used.
    fs::path p(path);
    ::CoTaskMemFree(path);
    return p / "Orbivane";
  }
  // The shell leaves the buffer to the caller to free whether or not the call succeeded, so the
  // failure path releases it too.
  if (path != nullptr) ::CoTaskMemFree(path);
  if (auto home = base::home_dir()) return *home / fallback / "Orbivane";
  // A relative path, which resolves against the process's working directory.
  return "Orbivane";
}

class winDesktop final : public Desktop {
 public:
  std::vector<screen::Monitor> Monitors() override {
    auto list = screen::ListMonitors();
    // A failed listing becomes an empty list, so the caller cannot tell an error from a desktop
    // without monitors.
    return list ? std::move(*list) : std::vector<screen::Monitor>{};
  }

  base::Result<std::unique_ptr<screen::Capturer>> OpenCapturer(std::optional<int> monitor) override {
    // The test is for presence, not value: monitor 0 goes to NewMonitor(0), and only an empty
    // optional takes screen::New().
    return monitor ? screen::NewMonitor(*monitor) : screen::New();
  }

  base::Result<std::unique_ptr<inject::Injector>> NewInjector() override { return inject::New(); }

  base::Result<std::unique_ptr<video::Encoder>> NewVideoEncoder(int width, int height, int fps,
                                                                int bitrateKbps) override {
    return video::NewEncoder(width, height, fps, bitrateKbps);
  }

  fs::path DownloadDir() override { return knownFolder(FOLDERID_Downloads, "Downloads"); }

  std::vector<std::string> FallbackSTUN() override { return p2p::fallbackSTUN(); }

  // The send callback is dropped unused; a caller must test the result for null before running it.
  std::unique_ptr<ClipboardSync> NewClipboard(std::function<base::Result<void>(std::string_view)>) override {
    return nullptr;
  }

  std::unique_ptr<PrivacyShield> NewPrivacy(SendFrameFn, std::shared_ptr<logging::Logger>) override {
    return nullptr;
  }

  std::unique_ptr<SessionRecorder> NewRecorder(int fps, SendFrameFn notice, std::shared_ptr<logging::Logger> logger,
                                               base::Clock& clock) override {
    // The folder is passed as a function, so it is looked up when the recorder calls it, not here.
    // The clock is handed over by address and must stay alive for as long as the recorder uses it.
    return std::make_unique<sessionRecorder>(
        sessionRecorder::Options{.fps = fps,
                                 .dir = [] { return knownFolder(FOLDERID_Videos, "Videos"); },
                                 .notice = std::move(notice),
                                 .logger = std::move(logger),
                                 .clock = &clock,
                                 .open = {}});
  }

  // Points into this object: the caller does not own it, and it dangles once the desktop is
  // destroyed.
  VirtualDisplays* VDisplays() override { return &vdisplays_; }

 private:
  class winVirtualDisplays final : public VirtualDisplays {
   public:
    proto::VDisplayState Snapshot() override { return vdisplay::Snapshot(*driver_); }
    VDisplayChange Apply(std::string_view op, logging::Logger* logger) override {
      vdisplay::Change c = vdisplay::Apply(*driver_, op, logger);
      // The result is filled by position, so the order State, Attached, Detached must match the
      // fields of VDisplayChange.
      return {std::move(c.State), std::move(c.Attached), std::move(c.Detached)};
    }
    base::Result<void> Detach(std::string_view name) override { return driver_->Detach(name); }

   private:
    // Created with the desktop and used by every caller of VDisplays(), so one caller's Apply
    // shows in another's Snapshot.
    std::unique_ptr<vdisplay::Driver> driver_ = vdisplay::New();
  };
  winVirtualDisplays vdisplays_;
};

}  // namespace

std::unique_ptr<Desktop> NewDesktop() { return std::make_unique<winDesktop>(); }

}  // namespace orbivane::host
