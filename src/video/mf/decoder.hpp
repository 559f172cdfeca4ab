// H.264 decoding through a decoder transform: access units (Annex B) in, BGRA
// pictures out. It follows the transform's own timing: it picks the NV12 output type
// when the transform asks for one, follows size changes, and makes room when the
// transform refuses input. Used by one thread at a time (its owner); no locks.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "video/mf/mf.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace orbivane::video::mf {

// A decoded picture: width × height B, G, R, A pixels, rows packed. The bytes are the
// decoder's own and stay valid until its next call.
struct DecodedFrame {
  std::span<const std::uint8_t> BGRA;
  int Width = 0, Height = 0;
};

// Receives the decoder's diagnostics ("[H264] …"); may be empty.
using LogFunc = std::function<void(const std::string&)>;

class Decoder {
 public:
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Feeds one access unit and returns at most one picture; nullopt when none is ready.
  // Fails with "解码器已关闭" after Close.
  base::Result<std::optional<DecodedFrame>> Decode(std::span<const std::uint8_t> accessUnit);
  // Restarts the stream with new parameter sets (flush, input type, output type).
  base::Result<void> SetSequenceHeader(std::span<const std::uint8_t> sequenceHeader, int width, int height);
  std::pair<int, int> Size() const { return {width_, height_}; }
  const std::string& Name() const { return name_; }
  bool Hardware() const { return hardware_; }
  int Decoded() const { return decoded_; }
  // Ends the stream and releases the transform; idempotent.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Decoder>> NewDecoder(const Enumerator&, std::span<const std::uint8_t>,
                                                           int, int, LogFunc);
  enum class Drained { kPicture, kTryAgain, kNothing };

  Decoder(TransformPtr tf, int width, int height, std::string name, bool hardware);
  void resize(int w, int h);
  base::Result<void> setInput(std::span<const std::uint8_t> sequenceHeader, int w, int h);
  base::Result<void> pickOutputType(int w, int h);
  bool outputMatches(int w, int h);
  base::Result<void> feed(std::span<const std::uint8_t> accessUnit);
  base::Result<Drained> drain();

  TransformPtr tf_;
  int width_ = 0, height_ = 0;
  base::Bytes bgra_;
  std::string name_;
  bool hardware_ = false;
  bool closed_ = false;
  int decoded_ = 0;
};

// A decoder for the stream that sequenceHeader (SPS and PPS, Annex B; may be empty)
// starts; width and height may be 0 when not known. Tries the decoder transforms of
// en (this build's by default) and takes the first that accepts the stream.
base::Result<std::unique_ptr<Decoder>> NewDecoder(const Enumerator& en,
                                                  std::span<const std::uint8_t> sequenceHeader, int width,
                                                  int height, LogFunc log = {});
inline base::Result<std::unique_ptr<Decoder>> NewDecoder(std::span<const std::uint8_t> sequenceHeader,
                                                         int width, int height, LogFunc log = {}) {
  return NewDecoder(platformEnumerator(), sequenceHeader, width, height, std::move(log));
}

}  // namespace orbivane::video::mf
