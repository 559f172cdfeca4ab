// Session recording to an H.264 MP4 file through the sink writer: each BGRA picture is
// converted to NV12 and stamped with the time since recording began, so the file
// plays at real speed however irregularly pictures arrive. Used by one thread at a
// time; no locks.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "video/mf/sink.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace orbivane::video::mf {

struct RecorderOptions {
  SinkWriterFactory factory;                                   // this build's sink writer when empty
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
};

class Recorder {
 public:
  // Without Close the file stays unfinalised.
  ~Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // One picture of Size() (B,G,R,X rows stride bytes apart). Does nothing after Close.
  base::Result<void> WriteFrame(std::span<const std::uint8_t> bgra, int stride);
  const std::string& Path() const { return path_; }
  // The recorded size: the requested one rounded down to even.
  std::pair<int, int> Size() const { return {w_, h_}; }
  int Fps() const { return fps_; }
  // Finalises the file; idempotent.
  base::Result<void> Close();

  // The stream's declared bit rate: w × h × fps / 8 × 12 %, at least 800,000.
  static std::uint32_t bitrateFor(int w, int h, int fps);

 private:
  friend base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string&, int, int, int,
                                                             RecorderOptions);
  Recorder() = default;
  base::Result<void> setupStream();

  SinkWriterPtr sw_;
  std::uint32_t stream_ = 0;
  int w_ = 0, h_ = 0;
  int fps_ = 25;
  base::Bytes nv12_;
  std::string path_;
  std::chrono::steady_clock::time_point started_;
  std::int64_t prevPTS_ = 0;
  bool closed_ = false;
  std::int64_t frameComp_ = 0;
  std::function<std::chrono::steady_clock::time_point()> now_;
};

// A recorder writing width × height pictures to path (its folder is made when
// missing); fps 0 or less means 25. Fails with "录制尺寸过小: %dx%d" below 16 pixels
// a side.
base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& path, int width, int height, int fps,
                                                    RecorderOptions options = {});

}  // namespace orbivane::video::mf
