/*
 * Encodes captured pictures into session frames through one of two frameEncoder classes, which
 * pickEncoder chooses between. On the tile path Step encodes a picture, and Observe then feeds the
 * bytes and time to a qualityBudget that adjusts the same codec for later steps. On the H.264 path
 * Step compares the picture with a kept copy, then encodes it, skips it or sends the previous
 * access unit again. Both paths carry state between steps, so one stream's steps must go to one
 * object in order.
 */
#include "host/frame_encoder.hpp"

#include "base/text.hpp"
#include "proto/h264.hpp"
#include "proto/proto.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace orbivane::host {

// Steps are added up until they cover at least 1000 ms; only then is a rate recorded and the
// quality moved. With a budget of 212500, an average of 300000 takes 60 to 54, 50000 takes it to
// 62, and 150000, between half and the whole budget, leaves it alone.
int qualityBudget::observe(std::int64_t bytes, std::int64_t ms) {
  sent_ += bytes;
  lastTick_ += ms;
  if (lastTick_ < 1000) return quality_;
  window_.push_back(sent_ * 1000 / lastTick_);
  if (window_.size() > kWindow) window_.erase(window_.begin());
  sent_ = 0;
  lastTick_ = 0;
  if (budgetBps_ <= 0) return quality_;
  const std::int64_t avg = std::accumulate(window_.begin(), window_.end(), std::int64_t{0}) /
                           static_cast<std::int64_t>(window_.size());
  if (avg > budgetBps_) {
    quality_ -= 6;
  } else if (avg < budgetBps_ / 2) {
    quality_ += 2;
  }
  // Clamping the stored value keeps long overruns from piling up: it rests at 30, and the first
  // cheap average brings 32 at once.
  quality_ = std::clamp(quality_, 30, 78);
  encoder_.SetQuality(std::clamp(quality_, 20, 90));
  return quality_;
}

namespace {

std::int64_t budgetBytesPerSecond(int budgetKbps) {
  if (budgetKbps <= 0) return 0;
  // 2000 kbit/s is 250000 bytes a second, of which 85% gives 212500. The 64-bit start keeps the
  // product from overflowing int.
  return std::int64_t{budgetKbps} * 1000 / 8 * 85 / 100;
}

}  // namespace

jpegFrameEncoder::jpegFrameEncoder(int width, int height, const EncoderOptions& options)
    : enc_(qualityBudget::kStartQuality, 0.35, width, height),
      budget_(enc_, budgetBytesPerSecond(options.BudgetKbps)) {
  enc_.SetMaxSize(options.MaxWidth, options.MaxHeight);
}

void jpegFrameEncoder::Observe(std::int64_t bytes, std::int64_t ms) {
  enc_.SetQuality(std::clamp(budget_.observe(bytes, ms), 20, 90));
}

base::Result<std::vector<base::Bytes>> jpegFrameEncoder::Step(std::span<const std::uint8_t> pixels, int width,
                                                              int height, int stride, std::uint32_t seq,
                                                              bool forceKeyframe, Damage damage) {
  if (forceKeyframe) enc_.ForceKeyframe();
  auto frame = enc_.Encode(pixels.data(), width, height, stride, damage);
  if (!frame) return base::fail(std::move(frame.error()));
  std::vector<base::Bytes> out;
  if (*frame) out.push_back(proto::EncodeFrame(**frame, seq));
  return out;
}

void h264FrameEncoder::Close() {
  if (!enc_) return;
  enc_->Close();
  enc_.reset();
}

std::pair<int, int> h264FrameEncoder::TargetSize() const {
  if (!enc_) return {0, 0};
  return enc_->Size();
}

// Whether pixels are the last picture, which they then become. With damage only the
// damaged rows are compared and copied: at 1080p a whole comparison and copy cost more
// than a small change's encoding.
bool h264FrameEncoder::keepPicture(std::span<const std::uint8_t> pixels, int stride, Damage damage) {
  // The equal-size test also protects the row loop below, which writes into lastPicture_ at
  // offsets worked out from pixels; a first picture or a new size therefore takes the full copy
  // whatever the damage says.
  if (!damage || lastPicture_.size() != pixels.size()) {
    const bool same = lastPicture_.size() == pixels.size() &&
                      std::memcmp(lastPicture_.data(), pixels.data(), pixels.size()) == 0;
    if (!same) lastPicture_.assign(pixels.begin(), pixels.end());
    return same;
  }
  const std::size_t rows = stride > 0 ? pixels.size() / static_cast<std::size_t>(stride) : 0;
  bool same = true;
  for (const codec::Rect& r : *damage) {
    // Four bytes a pixel, with negative edges cut to 0 before the unsigned cast. For {8, 8, 4, 4}
    // the bytes 32 to 47 of rows 8 to 11 are compared.
    const std::size_t x0 = static_cast<std::size_t>(std::max(r.x, 0)) * 4;
    const std::size_t x1 = std::min(static_cast<std::size_t>(std::max(r.x + r.w, 0)) * 4,
                                    static_cast<std::size_t>(stride));
    const std::size_t y1 = std::min(static_cast<std::size_t>(std::max(r.y + r.h, 0)), rows);
    if (x1 <= x0) continue;
    for (std::size_t y = static_cast<std::size_t>(std::max(r.y, 0)); y < y1; ++y) {
      std::uint8_t* old = lastPicture_.data() + y * static_cast<std::size_t>(stride) + x0;
      const std::uint8_t* now = pixels.data() + y * static_cast<std::size_t>(stride) + x0;
      // No early return on the first difference: the remaining damaged rows must still be copied,
      // or a later step would compare against stale pixels.
      if (std::memcmp(old, now, x1 - x0) == 0) continue;
      same = false;
      std::memcpy(old, now, x1 - x0);
    }
  }
  return same;
}

base::Result<std::vector<base::Bytes>> h264FrameEncoder::Step(std::span<const std::uint8_t> pixels, int, int,
                                                              int stride, std::uint32_t seq,
                                                              bool forceKeyframe, Damage damage) {
  if (!enc_) return base::fail("H.264 编码器已关闭");
  // A still screen costs nothing once its picture has been refined.
  const bool same = keepPicture(pixels, stride, damage);
  // Only repeats after warm-up without a forced key frame count here: fifteen are encoded again,
  // and the sixteenth returns before reaching the encoder.
  if (same && !forceKeyframe && warmup_ <= 0) {
    if (still_ >= kRefinements) return std::vector<base::Bytes>{};
    ++still_;
  } else if (!same) {
    still_ = 0;
  }
  auto pic = enc_->Encode(pixels, stride, forceKeyframe);
  if (!pic) return base::fail(std::move(pic.error()));
  std::span<const std::uint8_t> au = pic->AU;
  bool key = pic->Key;
  if (au.empty()) {
    // While warming up, the last picture goes out again so the decoder fills its pipeline.
    if (warmup_ <= 0 || lastAU_.empty()) return std::vector<base::Bytes>{};
    au = lastAU_;
    key = false;
  }
  const auto [w, h] = enc_->Size();
  base::Bytes params;
  if (key || (warmup_ > 0 && lastAU_.empty())) params = enc_->SequenceHeader();
  std::vector<base::Bytes> out;
  out.push_back(proto::EncodeH264(au, params, w, h, seq, key));
  if (warmup_ > 0) --warmup_;
  // A resent unit already views lastAU_, and a standard container must not be assigned from its
  // own elements.
  if (au.data() != lastAU_.data()) lastAU_.assign(au.begin(), au.end());
  return out;
}

int clampFPS(int maxFPS) {
  if (maxFPS <= 0) return 20;
  return std::min(maxFPS, 60);
}

std::unique_ptr<frameEncoder> newJPEGFrameEncoder(int width, int height, const EncoderOptions& options) {
  return std::make_unique<jpegFrameEncoder>(width, height, options);
}

base::Result<std::unique_ptr<h264FrameEncoder>> newH264FrameEncoder(int width, int height,
                                                                    const EncoderOptions& options) {
  const int fps = clampFPS(options.MaxFPS);
  // 85% of the budget in bits: 1000 gives 850000. 30000 * 85000 would already exceed a 32-bit int,
  // hence the 64-bit product.
  const int bitrate =
      options.BudgetKbps > 0 ? static_cast<int>(std::int64_t{options.BudgetKbps} * 85000 / 100) : 4000000;
  // Calling an empty std::function throws; reporting a failure instead lets pickEncoder fall back
  // to tiles.
  if (!options.NewVideo) return base::fail("没有视频编码器");
  auto enc = options.NewVideo(width, height, fps, bitrate);
  if (!enc) return base::fail(std::move(enc.error()));
  (*enc)->SetMaxSize(options.MaxWidth, options.MaxHeight);
  return std::make_unique<h264FrameEncoder>(std::move(*enc));
}

std::unique_ptr<frameEncoder> pickEncoder(int width, int height, logging::Logger* logger,
                                          const EncoderOptions& options) {
  if (options.Codec != "jpeg") {
    auto h264 = newH264FrameEncoder(width, height, options);
    if (h264) {
      if (logger != nullptr)
        logger->Printf("[会话] H.264 编码已启用（{}，硬件={}）", (*h264)->Name(),
                       base::bool_text((*h264)->Hardware()));
      return std::move(*h264);
    }
    if (logger != nullptr) logger->Printf("[会话] H.264 不可用，回退分块 JPEG: {}", h264.error());
  }
  return newJPEGFrameEncoder(width, height, options);
}

}  // namespace orbivane::host
