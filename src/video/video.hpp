// H.264 for the sessions: the encoder the host's frame encoder drives and the decoder
// the controller's frame buffer feeds. Platform free; the transform layer below them
// (FFmpeg on Linux, Media Foundation on Windows) is chosen at build time.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "codec/jpeg.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace orbivane::video {

struct EncodedPicture {
  base::Bytes AU;  // one access unit in Annex B form; empty when nothing came out this time
  bool Key = false;
};

// Used by one thread at a time (its owner).
class Encoder {
 public:
  virtual ~Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  virtual void Close() = 0;
  // One picture of the creation size (B,G,R,X rows stride bytes apart).
  virtual base::Result<EncodedPicture> Encode(std::span<const std::uint8_t> bgra, int stride,
                                              bool forceKeyframe) = 0;
  virtual bool Hardware() const = 0;
  virtual std::string Name() const = 0;
  // The current parameter sets (SPS and PPS, Annex B).
  virtual base::Bytes SequenceHeader() const = 0;
  virtual void SetBitrate(int bitsPerSecond) = 0;
  virtual void SetMaxSize(int maxWidth, int maxHeight) = 0;
  // The encoded picture size.
  virtual std::pair<int, int> Size() const = 0;

 protected:
  Encoder() = default;
};

// An encoder for width×height pictures. Fails with "编码尺寸过小: %dx%d" below 16
// pixels a side, and when this build has no H.264 encoder.
base::Result<std::unique_ptr<Encoder>> NewEncoder(int width, int height, int fps, int bitrate);

// Used by one thread at a time (its owner).
class Decoder {
 public:
  virtual ~Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  virtual void Close() = 0;
  // One access unit (Annex B). A non-empty sequenceHeader other than the one the
  // decoder was built with, or another size, rebuilds it first. nullopt: it needs more
  // input before a picture comes out. The picture is R,G,B,A, rows packed.
  virtual base::Result<std::optional<codec::Picture>> Decode(std::span<const std::uint8_t> accessUnit,
                                                             std::span<const std::uint8_t> sequenceHeader,
                                                             int width, int height) = 0;

 protected:
  Decoder() = default;
};

// A decoder for the stream that sequenceHeader (SPS and PPS, Annex B) starts. Fails
// when this build has no H.264 decoder.
base::Result<std::unique_ptr<Decoder>> NewDecoder(std::span<const std::uint8_t> sequenceHeader, int width,
                                                  int height);

// Used by one thread at a time (its owner).
class Recorder {
 public:
  virtual ~Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Finalises the file; idempotent.
  virtual base::Result<void> Close() = 0;
  virtual std::string Path() const = 0;
  // One picture (B,G,R,X rows stride bytes apart). A size other than the recording's
  // fails with "录制中分辨率发生变化，已停止录制"; the caller then closes it.
  virtual base::Result<void> WriteFrame(std::span<const std::uint8_t> bgra, int width, int height,
                                        int stride) = 0;

 protected:
  Recorder() = default;
};

// An H.264 MP4 recording of width×height pictures at path (its folder is made when
// missing); fps 0 or less means 25.
base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& path, int width, int height, int fps);

}  // namespace orbivane::video
