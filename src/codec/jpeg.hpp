// Baseline JPEG through TurboJPEG: 4:2:0, the standard tables, the usual 1–100
// quality scale. One instance per thread; the handles are not shared.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace orbivane::codec {

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;

  // Reserves room for pictures up to w×h, so that encoding never reallocates.
  void Reserve(int w, int h);

  // Encodes w×h pixels in B,G,R,X order (the fourth byte ignored) with the given row
  // stride. The result stays valid until the next Encode.
  base::Result<std::span<const std::uint8_t>> Encode(const std::uint8_t* bgrx, int w, int h, int stride,
                                                     int quality);

 private:
  void* handle_ = nullptr;
  std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> buf_;
  unsigned long cap_ = 0;
};

struct JpegInfo {
  int W = 0, H = 0;
};

class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(JpegDecoder&&) noexcept;
  JpegDecoder& operator=(JpegDecoder&&) noexcept;

  // Reads only the header.
  base::Result<JpegInfo> Header(std::span<const std::uint8_t> jpeg);

  // Decodes a picture of exactly w×h pixels (its header is checked first) as R,G,B,A
  // with alpha 255 into dst, rows `pitch` bytes apart. Nothing larger is ever
  // allocated or written.
  base::Result<void> DecodeRGBA(std::span<const std::uint8_t> jpeg, int w, int h, std::uint8_t* dst,
                                int pitch);

 private:
  void reset();
  void* handle_ = nullptr;
};

// A decoded picture: W×H pixels, R,G,B,A, rows packed.
struct Picture {
  int W = 0, H = 0;
  base::Bytes RGBA;
};

// Decodes a whole JPEG whose size must lie within maxW×maxH (checked from the header
// before anything is allocated).
base::Result<Picture> DecodeJPEG(std::span<const std::uint8_t> jpeg, int maxW, int maxH);

}  // namespace orbivane::codec
