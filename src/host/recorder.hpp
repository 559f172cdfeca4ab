// Recording of the shared screen on the host: a start request arms the recorder, the
// next captured picture creates the MP4 file at its size, and pictures are thinned to
// the recording's frame rate. Platform free: the folder and the video recorder come
// from outside.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "host/services.hpp"
#include "logging/log.hpp"
#include "video/video.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

namespace orbivane::host {

// Makes a video recorder for width × height pictures at path (video::NewRecorder).
using VideoRecorderFactory = std::function<base::Result<std::unique_ptr<video::Recorder>>(
    const std::string& path, int width, int height, int fps)>;

// The file for a recording that starts at t (local time) in dir:
// orbivane-YYYYMMDD-HHMMSS.mp4, or "… (n).mp4" when a recording of the same second is
// already there.
std::filesystem::path recordingPath(const std::filesystem::path& dir, base::WallTime t);

// Set comes from the inbound reader, Feed from the session loop, Close at the end of the
// session. mu_ guards the fields; io_ is held across every use of the video recorder
// (creation, WriteFrame, Close), so a stop never closes it beside a write, while the
// slow work itself runs outside mu_ and a stop does not wait for a file being created.
class sessionRecorder final : public SessionRecorder {
 public:
  struct Options {
    int fps = 25;
    // The folder for recordings, asked for each new file.
    std::function<std::filesystem::path()> dir;
    // Tells the controller that a recording it was told had started is off after all
    // (TypeRecord frames); may be empty.
    SendFrameFn notice;
    std::shared_ptr<logging::Logger> logger;  // may be null
    base::Clock* clock = nullptr;             // the system clock when null
    VideoRecorderFactory open;                // video::NewRecorder when empty
  };

  explicit sessionRecorder(Options options);
  ~sessionRecorder() override;
  sessionRecorder(const sessionRecorder&) = delete;
  sessionRecorder& operator=(const sessionRecorder&) = delete;

  std::pair<bool, std::string> Set(bool on) override;
  void Feed(std::span<const std::uint8_t> pixels, int width, int height, int stride) override;
  void Close() override;
  bool Recording() const override;

 private:
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) {
    if (logger_) logger_->Printf(f, std::forward<A>(a)...);
  }
  // The recorder of this Feed, creating it when a start is pending; null for none
  // (failed: the file could not be created).
  video::Recorder* prepare(int width, int height, bool& failed);
  void tellStopped(const std::string& path);

  const int fps_;
  const base::Duration interval_;
  const std::function<std::filesystem::path()> dir_;
  const SendFrameFn notice_;
  const std::shared_ptr<logging::Logger> logger_;
  base::Clock& clock_;
  const VideoRecorderFactory open_;

  std::mutex io_;  // taken before mu_ when both are held
  mutable std::mutex mu_;
  std::unique_ptr<video::Recorder> rec_;  // under mu_; used under io_
  bool pending_ = false;                  // under mu_
  base::TimePoint due_{};                 // under mu_: the next picture is written from then on
  std::uint64_t stops_ = 0;               // under mu_: stop requests so far
  bool closed_ = false;                   // under mu_
};

}  // namespace orbivane::host
