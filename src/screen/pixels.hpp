// Reading the pixel layouts a display may use (16-bit, packed 24-bit, 30-bit, other byte
// orders) as the B, G, R, X bytes that capturers hand out.
#pragma once

#include "base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace orbivane::screen {

// A source pixel: an integer of bits_per_pixel bits stored in either byte order, each
// colour in its own contiguous run of bits (an X image's layout).
struct PixelFormat {
  int bits_per_pixel = 32;  // 8, 16, 24 or 32
  bool msb_first = false;   // most significant byte first
  std::uint32_t red_mask = 0xff0000;
  std::uint32_t green_mask = 0xff00;
  std::uint32_t blue_mask = 0xff;
};

class PixelConverter {
 public:
  // Fails with a clear message for a layout it cannot read.
  static base::Result<PixelConverter> For(const PixelFormat& format);

  // The source bytes are B, G, R, X already: rows can be used as they are.
  bool Identity() const { return identity_; }

  // Writes height rows of width pixels as B, G, R, 0. Rows are src_stride and
  // dst_stride bytes apart; colours with fewer than 8 bits are scaled to 0…255.
  void Convert(const std::uint8_t* src, std::size_t src_stride, int width, int height, std::uint8_t* dst,
               std::size_t dst_stride) const;

 private:
  struct Channel {
    int shift = 0;                          // of the colour's (at most 8) top bits
    std::uint32_t mask = 0;                 // of those bits after the shift
    std::array<std::uint8_t, 256> level{};  // their value scaled to 0…255
  };
  PixelConverter() = default;
  std::uint32_t load(const std::uint8_t* p) const;

  int bytes_ = 4;
  bool msb_first_ = false;
  bool identity_ = false;
  Channel red_, green_, blue_;
};

}  // namespace orbivane::screen
