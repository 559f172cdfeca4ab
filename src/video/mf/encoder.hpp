// H.264 encoding through an encoder transform: BGRA pictures in, Annex B access units
// out. It picks the transform itself (every candidate proves itself on synthetic
// pictures first), sets it up for low latency, drives synchronous transforms directly
// and asynchronous ones through their event queue, and keeps the SPS/PPS so that every
// keyframe it returns decodes on its own. Used by one thread at a time; no locks.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "video/mf/mf.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orbivane::video::mf {

// Receives the encoder's progress lines ("[H264] …"); may be empty.
using LogFunc = std::function<void(const std::string&)>;

struct encoderConfig {
  std::uint32_t profile = 66;     // MF_MT_MPEG2_PROFILE (eAVEncH264VProfile)
  std::uint32_t rateControl = 4;  // eAVEncCommonRateControlMode
  bool setRateCtl = true;
  bool lowLatency = true;  // low-latency mode on, B-pictures off
  int latencyPhase = 2;    // 0: after the media types, 1: before, 2: both
  int gopSeconds = 2;      // below 1 counts as 2
  bool skipHardware = false;
};

// The one configuration the system uses: baseline, low-delay VBR, low latency
// before and after the media types, a keyframe every 2 seconds.
inline constexpr encoderConfig kSystemConfig{};

// The keyframe distance in pictures: fps × gopSeconds (2 below 1), at least 10.
std::uint32_t gopSize(int fps, int gopSeconds);

// The self-test picture: NV12 of w × h, luma a chequerboard of 8 × 8 squares of 20
// and 210 moved `offset` pixels to the left, chroma 128. buf grows when it is short.
void testPattern(base::Bytes& buf, int w, int h, int offset);

struct Encoded {
  base::Bytes data;  // Annex B; empty when the transform gave nothing for this picture
  bool keyframe = false;
};

struct EncoderOptions {
  const Enumerator* enumerator = nullptr;  // this build's transforms when null
  encoderConfig cfg = kSystemConfig;
  bool selfTest = true;
  LogFunc log;
};

class Encoder {
 public:
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // One width × height picture of B, G, R, A pixels, rows stride bytes apart. A forced
  // keyframe rebuilds the transform first. Fails with "编码器已关闭" after Close.
  base::Result<Encoded> Encode(std::span<const std::uint8_t> bgra, int stride, bool forceKeyframe);
  base::Bytes SequenceHeader() const { return seqHeader_; }
  std::pair<int, int> Size() const { return {width_, height_}; }
  bool Hardware() const { return hardware_; }
  bool Async() const { return async_; }
  const std::string& Name() const { return name_; }
  std::int64_t LastOutputTime() const { return lastOutPTS_; }
  int Fps() const { return fps_; }
  int Bitrate() const { return bitrate_; }
  std::int64_t Frames() const { return frames_; }
  // 0 or less, or the current bit rate, does nothing; otherwise rebuilds.
  base::Result<void> SetBitrate(int bitrate);
  base::Result<void> ForceKeyframe() { return rebuild(); }
  // Idempotent.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Encoder>> NewEncoder(int, int, int, int, EncoderOptions);
  struct sampleSlot {
    SamplePtr sample;
    BufferPtr buf;
  };

  Encoder() = default;
  base::Result<void> open(bool selfTest);
  base::Result<void> setup();
  base::Result<void> runSelfTest();
  void writeLowLatency();
  std::vector<std::string> applyCodecSettings();
  base::Result<void> unlockAsync();
  // The next ring slot filled with nv12_, or (with bgra) with bgra converted straight
  // into the slot's buffer, which saves a copy of every picture.
  base::Result<SamplePtr> nextSample(std::span<const std::uint8_t> bgra = {}, int stride = 0);
  base::Result<Encoded> step(const SamplePtr& sample);
  base::Result<Encoded> syncStep(const SamplePtr& sample);
  base::Result<Encoded> asyncStep(const SamplePtr& sample);
  base::Result<Encoded> collect();
  base::Result<Encoded> takeOne();
  void refreshSeqHeader();
  base::Result<void> rebuild();
  void releaseStream();
  void releaseRing();
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (log_) log_(fmt::format(f, std::forward<A>(a)...));
  }

  TransformPtr tf_;
  std::shared_ptr<EventGenerator> events_;
  bool async_ = false;
  int width_ = 0, height_ = 0;
  int fps_ = 20;
  int bitrate_ = 1'500'000;
  encoderConfig cfg_;
  bool hardware_ = false;
  std::string name_;
  base::Bytes seqHeader_;
  std::array<sampleSlot, 4> ring_;
  int ringPos_ = 0;
  base::Bytes nv12_;
  std::int64_t pts_ = 0;
  std::int64_t lastOutPTS_ = 0;
  bool newStream_ = false;
  std::int64_t frames_ = 0;
  bool closed_ = false;

  const Enumerator* en_ = nullptr;
  bool selfTest_ = true;
  LogFunc log_;
};

// An encoder for width × height pictures (rounded down to even; below 16 fails with
// "编码尺寸过小: %dx%d"); fps 0 or less means 20, bitrate 0 or less 1,500,000. Fails
// with the last candidate's error, or "本机没有可用的 H.264 编码器".
base::Result<std::unique_ptr<Encoder>> NewEncoder(int width, int height, int fps, int bitrate,
                                                  EncoderOptions options = {});

}  // namespace orbivane::video::mf
