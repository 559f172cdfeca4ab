// Conversion between captured BGRA pictures and NV12, the 4:2:0 format the H.264
// encoder, decoder and MP4 recorder exchange: BT.601 limited range, integer formulas
// with 8 fractional bits, bit-exact on every CPU (SSE2, AVX2 when present, scalar).
//
// NV12 layout for width × height: the Y plane (width bytes per row) followed directly
// by height/2 rows of width bytes holding U, V for every 2×2 block; width × height × 3/2
// bytes in all.
//
// Preconditions, checked: width and height positive and even, the buffers large enough
// and the source stride at least width × 4. When a check fails the call returns an error
// and writes nothing. Source and destination must not overlap. Both calls are single
// passes without allocation and are safe from many threads.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace orbivane::yuv {

// Bytes of an NV12 picture of width × height (no checks).
constexpr std::size_t NV12Size(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
}

// Fills the whole NV12 picture dst from width × height B, G, R, A pixels whose rows
// are srcStride bytes apart. The A bytes and the bytes past width × 4 in a row are
// never read; src needs (height − 1) × srcStride + width × 4 bytes.
base::Result<void> BGRAToNV12(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int width,
                              int height, int srcStride);

// Fills width × height packed B, G, R, A pixels (width × 4 bytes per row, every A
// 255) from the NV12 picture src.
base::Result<void> NV12ToBGRA(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int width,
                              int height);

}  // namespace orbivane::yuv
