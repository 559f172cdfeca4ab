/*
 * Turns pixels of several layouts into four-byte B, G, R pixels by table lookup. For() validates a
 * format and works out a shift, a mask and a level table for each colour, so Convert() needs no
 * checks or divisions per pixel. Convert() reads each pixel as an integer through load(), or
 * copies whole rows when the bytes are already in order.
 */
#include "screen/pixels.hpp"

#include <bit>
#include <cstring>

namespace orbivane::screen {

namespace {

base::Error formatError(const PixelFormat& f) {
  return base::errorf("不支持的像素格式: {} 位/像素, 红 {:#x} 绿 {:#x} 蓝 {:#x}", f.bits_per_pixel,
                      f.red_mask, f.green_mask, f.blue_mask);
}

// Byte (0 = first in memory) that holds the 8 bits at shift, for a 32-bit pixel.
int byteAt(int shift, bool msb_first) { return msb_first ? 3 - shift / 8 : shift / 8; }

}  // namespace

base::Result<PixelConverter> PixelConverter::For(const PixelFormat& f) {
  const int bpp = f.bits_per_pixel;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return base::fail(formatError(f));
  if ((f.red_mask & f.green_mask) != 0 || (f.red_mask & f.blue_mask) != 0 ||
      (f.green_mask & f.blue_mask) != 0)
    return base::fail(formatError(f));

  PixelConverter c;
  c.bytes_ = bpp / 8;
  c.msb_first_ = f.msb_first;
  // Only a 32-bit source can match the four-byte output.
  bool whole_bytes = bpp == 32;
  int byte_of[3] = {};
  Channel* channels[3] = {&c.blue_, &c.green_, &c.red_};
  const std::uint32_t masks[3] = {f.blue_mask, f.green_mask, f.red_mask};
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t m = masks[i];
    // The bpp < 32 test guards the shift: shifting a 32-bit value by 32 is undefined.
    if (m == 0 || (bpp < 32 && (m >> bpp) != 0)) return base::fail(formatError(f));
    const int shift = std::countr_zero(m);
    const int bits = std::popcount(m);
    const std::uint32_t run = m >> shift;
    // An unbroken run is all ones here, so adding 1 clears every bit of it. 0xf0f0 becomes 0xf0f,
    // and 0xf0f & 0xf10 is 0xf00, so it is refused.
    if ((run & (run + 1)) != 0) return base::fail(formatError(f));  // not one run of bits
    whole_bytes = whole_bytes && bits == 8 && shift % 8 == 0;
    byte_of[i] = byteAt(shift, f.msb_first);

    // Colours deeper than 8 bits keep their top 8.
    const int kept = bits > 8 ? 8 : bits;
    Channel& ch = *channels[i];
    // A 10-bit colour at bit 20 gets shift 22 and mask 0xff, dropping its low two bits.
    ch.shift = shift + bits - kept;
    ch.mask = (std::uint32_t{1} << kept) - 1;
    // Adding half the mask rounds to nearest: 16 of 31 gives 4095 / 31 = 132.
    for (std::uint32_t v = 0; v <= ch.mask; ++v)
      ch.level[v] = static_cast<std::uint8_t>((v * 255 + ch.mask / 2) / ch.mask);
  }
  c.identity_ = whole_bytes && byte_of[0] == 0 && byte_of[1] == 1 && byte_of[2] == 2;
  return c;
}

std::uint32_t PixelConverter::load(const std::uint8_t* p) const {
  std::uint32_t v = 0;
  if (msb_first_) {
    for (int i = 0; i < bytes_; ++i) v = (v << 8) | p[i];
  } else {
    // Starts at the last byte, the most significant one: 11 22 33 loads as 0x332211.
    for (int i = bytes_ - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

void PixelConverter::Convert(const std::uint8_t* src, std::size_t src_stride, int width, int height,
                             std::uint8_t* dst, std::size_t dst_stride) const {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride) {
    if (identity_) {
      std::memcpy(dst, src, row_bytes);
      continue;
    }
    const std::uint8_t* s = src;
    std::uint8_t* d = dst;
    for (int x = 0; x < width; ++x, s += bytes_, d += 4) {
      const std::uint32_t v = load(s);
      d[0] = blue_.level[(v >> blue_.shift) & blue_.mask];
      d[1] = green_.level[(v >> green_.shift) & green_.mask];
      d[2] = red_.level[(v >> red_.shift) & red_.mask];
      d[3] = 0;
    }
  }
}

}  // namespace orbivane::screen
