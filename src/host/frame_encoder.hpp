// How the host's session loop turns captured pictures into session frames: tile JPEG
// steered by a byte budget, or H.264. The loop talks to one frameEncoder and asks
// pickEncoder for a new one at start, after a monitor switch and after a size change.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "codec/codec.hpp"
#include "logging/log.hpp"
#include "video/video.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbivane::host {

// Where a picture may differ from the last one (codec::Encoder's hint); nothing: anywhere.
using Damage = std::optional<std::span<const codec::Rect>>;

// Called from the host's session loop thread only.
class frameEncoder {
 public:
  virtual ~frameEncoder() = default;
  // Releases the encoder; harmless when repeated.
  virtual void Close() = 0;
  // "jpeg" or "h264".
  virtual std::string_view Codec() const = 0;
  // Feedback after a step that produced frames: bytes sent and the milliseconds from
  // the start of the capture to the end of sending.
  virtual void Observe(std::int64_t bytes, std::int64_t ms) = 0;
  // The session statistics' Quality.
  virtual int QualityLabel() const = 0;
  // One captured picture → zero or more complete session frames, each numbered seq.
  // damage, when known, holds every change since the last step's picture.
  virtual base::Result<std::vector<base::Bytes>> Step(std::span<const std::uint8_t> pixels, int width,
                                                      int height, int stride, std::uint32_t seq,
                                                      bool forceKeyframe, Damage damage = std::nullopt) = 0;
  // The size of the pictures the controller receives.
  virtual std::pair<int, int> TargetSize() const = 0;
  // True while the encoder wants its steps back to back, without frame pacing.
  virtual bool Warming() const = 0;
  // True when the last step only sharpened a picture already sent: a change may cut
  // the wait after it short.
  virtual bool Refining() const { return false; }
};

// Steers the tile codec's quality towards a byte rate, one measurement a second
// averaged over the last four.
class qualityBudget {
 public:
  static constexpr int kStartQuality = 60;
  static constexpr std::size_t kWindow = 4;

  qualityBudget(codec::Encoder& encoder, std::int64_t budgetBps) : encoder_(encoder), budgetBps_(budgetBps) {}

  // Adds a step's bytes and time; returns the quality asked for from now on.
  int observe(std::int64_t bytes, std::int64_t ms);
  std::int64_t budgetBps() const { return budgetBps_; }

 private:
  codec::Encoder& encoder_;
  std::int64_t budgetBps_;
  std::vector<std::int64_t> window_;  // most recent rates, oldest first
  std::int64_t sent_ = 0;
  std::int64_t lastTick_ = 0;
  int quality_ = kStartQuality;
};

using VideoEncoderFactory =
    std::function<base::Result<std::unique_ptr<video::Encoder>>(int width, int height, int fps, int bitrate)>;

// What pickEncoder and the encoders read of the session's options.
struct EncoderOptions {
  std::string_view Codec = {};  // "jpeg" forces tiles
  int BudgetKbps = 0;
  int MaxFPS = 0;
  int MaxWidth = 0;
  int MaxHeight = 0;
  VideoEncoderFactory NewVideo = {};  // the desktop's; empty: tiles only
};

class jpegFrameEncoder final : public frameEncoder {
 public:
  jpegFrameEncoder(int width, int height, const EncoderOptions& options);

  void Close() override {}
  std::string_view Codec() const override { return "jpeg"; }
  void Observe(std::int64_t bytes, std::int64_t ms) override;
  int QualityLabel() const override { return enc_.Quality(); }
  base::Result<std::vector<base::Bytes>> Step(std::span<const std::uint8_t> pixels, int width, int height,
                                              int stride, std::uint32_t seq, bool forceKeyframe,
                                              Damage damage = std::nullopt) override;
  std::pair<int, int> TargetSize() const override { return enc_.TargetSize(); }
  bool Warming() const override { return false; }

  const qualityBudget& budget() const { return budget_; }

 private:
  codec::Encoder enc_;
  qualityBudget budget_;
};

class h264FrameEncoder final : public frameEncoder {
 public:
  static constexpr int kWarmup = 28;
  // Passes a still picture is encoded again for: the encoder sharpens it each time and
  // has settled by then (bench_h264 BM_StillScreenRefinement: 39.1 dB after the change,
  // 43.97 dB from the 14th repeat on, unchanged after). Then nothing is sent until the
  // next change.
  static constexpr int kRefinements = 15;

  explicit h264FrameEncoder(std::unique_ptr<video::Encoder> enc) : enc_(std::move(enc)) {}
  ~h264FrameEncoder() override { Close(); }

  void Close() override;
  std::string_view Codec() const override { return "h264"; }
  void Observe(std::int64_t, std::int64_t) override {}
  int QualityLabel() const override { return 0; }
  base::Result<std::vector<base::Bytes>> Step(std::span<const std::uint8_t> pixels, int width, int height,
                                              int stride, std::uint32_t seq, bool forceKeyframe,
                                              Damage damage = std::nullopt) override;
  std::pair<int, int> TargetSize() const override;
  bool Warming() const override { return warmup_ > 0; }
  bool Refining() const override { return still_ > 0; }

  // The video encoder's, for the log line.
  std::string Name() const { return enc_ ? enc_->Name() : std::string(); }
  bool Hardware() const { return enc_ && enc_->Hardware(); }

 private:
  bool keepPicture(std::span<const std::uint8_t> pixels, int stride, Damage damage);

  std::unique_ptr<video::Encoder> enc_;
  int warmup_ = kWarmup;
  base::Bytes lastAU_;
  base::Bytes lastPicture_;  // the last picture encoded, to tell a still screen
  int still_ = 0;            // passes in a row without a change
};

// The frame rate limit as the session applies it: 20 for values <= 0, at most 60.
int clampFPS(int maxFPS);

std::unique_ptr<frameEncoder> newJPEGFrameEncoder(int width, int height, const EncoderOptions& options);

// Fails when no video encoder can be created for the size.
base::Result<std::unique_ptr<h264FrameEncoder>> newH264FrameEncoder(int width, int height,
                                                                    const EncoderOptions& options);

// H.264 unless the options say "jpeg" or it cannot be created (logged); never fails.
// A null logger logs nothing.
std::unique_ptr<frameEncoder> pickEncoder(int width, int height, logging::Logger* logger,
                                          const EncoderOptions& options);

}  // namespace orbivane::host
