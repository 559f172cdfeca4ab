// Every platform service a host session uses, made from one object. The App makes the
// platform's desktop once and hands it to the agent, so each session reaches the
// screen, the input, the folders and the session services only through it; tests hand
// sessions a fake one (host/testing/fake_desktop.hpp). desktop_<platform>.cpp defines
// NewDesktop.
//
// Thread contract: sessions call it from their own threads, one session at a time
// today; every operation is safe for concurrent calls.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/services.hpp"
#include "inject/inject.hpp"
#include "logging/log.hpp"
#include "screen/capture.hpp"
#include "video/video.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::host {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The active monitors in the system's order; empty when they cannot be listed.
  virtual std::vector<screen::Monitor> Monitors() = 0;
  // A capturer on the monitor at that position of Monitors(), or on the primary screen
  // for nullopt.
  virtual base::Result<std::unique_ptr<screen::Capturer>> OpenCapturer(std::optional<int> monitor) = 0;
  // The input injector of the desktop.
  virtual base::Result<std::unique_ptr<inject::Injector>> NewInjector() = 0;
  // An H.264 encoder for pictures of that size.
  virtual base::Result<std::unique_ptr<video::Encoder>> NewVideoEncoder(int width, int height, int fps,
                                                                        int bitrateKbps) = 0;

  // Where received files go (the user's download folder joined with "Orbivane").
  virtual std::filesystem::path DownloadDir() = 0;
  // The STUN servers used when the server names none.
  virtual std::vector<std::string> FallbackSTUN() = 0;

  // The session services; nullptr where the platform has none yet.
  virtual std::unique_ptr<ClipboardSync> NewClipboard(
      std::function<base::Result<void>(std::string_view)> send) = 0;
  virtual std::unique_ptr<PrivacyShield> NewPrivacy(SendFrameFn notice,
                                                    std::shared_ptr<logging::Logger> logger) = 0;
  // notice: tells the controller that a recording stopped on its own (TypeRecord);
  // clock: the session's, for the pace and the file names.
  virtual std::unique_ptr<SessionRecorder> NewRecorder(int fps, SendFrameFn notice,
                                                       std::shared_ptr<logging::Logger> logger,
                                                       base::Clock& clock) = 0;
  // Shared by every session; lives as long as the desktop.
  virtual VirtualDisplays* VDisplays() = 0;
};

// The platform's desktop.
std::unique_ptr<Desktop> NewDesktop();

}  // namespace orbivane::host
