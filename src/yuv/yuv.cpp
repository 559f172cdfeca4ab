/*
 * Checks a conversion's sizes and buffers once, then walks the picture two rows at a time and
 * hands each pair to a row kernel through a function pointer. The overloads without a path look
 * their kernel up once and keep it; those with a path verify it and look it up on each call. Both
 * kinds share one checked loop per direction. The scalar kernels spell out the integer formulas
 * that the vector kernels reproduce bit for bit.
 */
#include "yuv/yuv.hpp"

#include "yuv/yuv_kernels.hpp"
#include "yuv/yuv_paths.hpp"

#include <cstddef>

namespace orbivane::yuv {

namespace kernels {

namespace {

// ">>" on int is an arithmetic shift (C++20), which is exactly the rounding wanted.
std::uint8_t luma(int b, int g, int r) {
  // The weights add up to 220, so black gives 16 and white (220 * 255 + 128) >> 8 = 219, plus 16 =
  // 235; no clamp is needed.
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Some Y, U, V combinations lie outside RGB: y 0 with u 0 gives blue -277, which would wrap in the
// cast.
std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void pixel(std::uint8_t* d, int y, int u, int v) {
  // The constants below fold in the offsets and the rounding: 70688 = 298 * 16 + 516 * 128 - 128.
  // White (235, 128, 128) gives 65390 >> 8 = 255 in all three colours.
  const int t = 298 * y;
  d[0] = clamp255((t + 516 * u - 70688) >> 8);
  d[1] = clamp255((t - 100 * u - 208 * v + 34784) >> 8);
  d[2] = clamp255((t + 409 * v - 56992) >> 8);
  d[3] = 255;
}

}  // namespace

void BGRAToNV12RowsScalar(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                          std::uint8_t* y1, std::uint8_t* uv, int n) {
  // Each step consumes a 2×2 block, so an odd n would touch a pixel past the row.
  for (int x = 0; x < n; x += 2) {
    const std::uint8_t* a = src0 + x * 4;
    const std::uint8_t* c = src1 + x * 4;
    y0[x] = luma(a[0], a[1], a[2]);
    y0[x + 1] = luma(a[4], a[5], a[6]);
    y1[x] = luma(c[0], c[1], c[2]);
    y1[x + 1] = luma(c[4], c[5], c[6]);
    // Rounds to nearest with halves up: 10, 10, 11, 11 sum to 42, and 44 >> 2 = 11.
    const int b = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
    const int g = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
    const int r = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
    // The weights cancel out, so any grey gives exactly 128; the extremes are 16 and 240.
    uv[x] = static_cast<std::uint8_t>(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
    uv[x + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

void NV12ToBGRARowsScalar(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv,
                          std::uint8_t* dst0, std::uint8_t* dst1, int n) {
  for (int x = 0; x < n; x += 2) {
    // Four pixels share one pair without interpolation. Pair x / 2 takes two bytes, so it starts
    // at byte x.
    const int u = uv[x], v = uv[x + 1];
    pixel(dst0 + x * 4, y0[x], u, v);
    pixel(dst0 + x * 4 + 4, y0[x + 1], u, v);
    pixel(dst1 + x * 4, y1[x], u, v);
    pixel(dst1 + x * 4 + 4, y1[x + 1], u, v);
  }
}

}  // namespace kernels

namespace {

struct Rows {
  kernels::BGRAToNV12Rows toNV12;
  kernels::NV12ToBGRARows toBGRA;
};

// Does not ask whether the CPU can run the path; callers settle that first.
Rows rowsFor(Path path) {
  switch (path) {
    case Path::kAVX2: return {kernels::BGRAToNV12RowsAVX2, kernels::NV12ToBGRARowsAVX2};
    case Path::kSSE2: return {kernels::BGRAToNV12RowsSSE2, kernels::NV12ToBGRARowsSSE2};
    case Path::kScalar: break;
  }
  return {kernels::BGRAToNV12RowsScalar, kernels::NV12ToBGRARowsScalar};
}

base::Result<void> checkSize(const char* op, int width, int height) {
  // The sign test is needed besides the parity test, since 0 and -2 are even. It also keeps h - 1
  // from wrapping later.
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
    return base::fail(base::errorf("{}: 图像尺寸 {}x{} 必须是正偶数", op, width, height));
  }
  return {};
}

base::Result<void> checkBuffer(const char* op, const char* which, std::size_t have, std::size_t need) {
  if (have < need) return base::fail(base::errorf("{}: {}只有 {} 字节, 需要 {}", op, which, have, need));
  return {};
}

base::Result<void> checkPath(Path path) {
  if (!Supported(path)) return base::fail(base::errorf("此 CPU 不支持转换路径 {}", static_cast<int>(path)));
  return {};
}

base::Result<void> toNV12(kernels::BGRAToNV12Rows rows, std::span<std::uint8_t> dst,
                          std::span<const std::uint8_t> src, int width, int height, int srcStride) {
  constexpr const char* kOp = "BGRAToNV12";
  if (auto r = checkSize(kOp, width, height); !r) return r;
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  // The sign is tested before the cast, because -1 as a size_t would pass as a huge stride.
  if (srcStride < 0 || static_cast<std::size_t>(srcStride) < w * 4) {
    return base::fail(base::errorf("{}: 源行距 {} 小于 {}", kOp, srcStride, w * 4));
  }
  const std::size_t stride = static_cast<std::size_t>(srcStride);
  // The last row needs only its pixels, so a picture cut from a larger one fits exactly.
  if (auto r = checkBuffer(kOp, "源缓冲区", src.size(), (h - 1) * stride + w * 4); !r) return r;
  if (auto r = checkBuffer(kOp, "目标缓冲区", dst.size(), NV12Size(width, height)); !r) return r;

  const std::uint8_t* s = src.data();
  std::uint8_t* yPlane = dst.data();
  // Chroma follows luma directly, one row per two luma rows: at 4×4 it starts at byte 16, and y =
  // 2 writes from 16 + 2 / 2 * 4 = 20.
  std::uint8_t* uvPlane = dst.data() + w * h;
  for (std::size_t y = 0; y < h; y += 2) {
    rows(s + y * stride, s + (y + 1) * stride, yPlane + y * w, yPlane + (y + 1) * w, uvPlane + y / 2 * w,
         width);
  }
  return {};
}

base::Result<void> toBGRA(kernels::NV12ToBGRARows rows, std::span<std::uint8_t> dst,
                          std::span<const std::uint8_t> src, int width, int height) {
  constexpr const char* kOp = "NV12ToBGRA";
  if (auto r = checkSize(kOp, width, height); !r) return r;
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  if (auto r = checkBuffer(kOp, "源缓冲区", src.size(), NV12Size(width, height)); !r) return r;
  // Both sizes below 2^31: no product here can wrap a 64-bit size.
  if (auto r = checkBuffer(kOp, "目标缓冲区", dst.size(), w * h * 4); !r) return r;

  const std::uint8_t* yPlane = src.data();
  const std::uint8_t* uvPlane = src.data() + w * h;
  std::uint8_t* d = dst.data();
  // The height is even, so row y + 1 exists in the last step too.
  for (std::size_t y = 0; y < h; y += 2) {
    rows(yPlane + y * w, yPlane + (y + 1) * w, uvPlane + y / 2 * w, d + y * w * 4, d + (y + 1) * w * 4,
         width);
  }
  return {};
}

}  // namespace

bool Supported(Path path) {
  switch (path) {
    case Path::kScalar:
    case Path::kSSE2: return true;
    case Path::kAVX2: {
      // Also checks that the OS saves the YMM registers.
      static const bool avx2 = __builtin_cpu_supports("avx2");
      return avx2;
    }
  }
  // Reached only by a value outside the enum, which checkPath then reports as an error.
  return false;
}

Path BestPath() {
  static const Path best = Supported(Path::kAVX2) ? Path::kAVX2 : Path::kSSE2;
  return best;
}

base::Result<void> BGRAToNV12(Path path, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                              int width, int height, int srcStride) {
  // Must come before rowsFor, or an AVX2 kernel could run on a CPU without those instructions.
  if (auto r = checkPath(path); !r) return r;
  return toNV12(rowsFor(path).toNV12, dst, src, width, height, srcStride);
}

base::Result<void> NV12ToBGRA(Path path, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                              int width, int height) {
  if (auto r = checkPath(path); !r) return r;
  return toBGRA(rowsFor(path).toBGRA, dst, src, width, height);
}

base::Result<void> BGRAToNV12(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int width,
                              int height, int srcStride) {
  // Initialised on the first call, thread-safely; no checkPath is needed because BestPath returns
  // AVX2 only when supported.
  static const kernels::BGRAToNV12Rows rows = rowsFor(BestPath()).toNV12;
  return toNV12(rows, dst, src, width, height, srcStride);
}

base::Result<void> NV12ToBGRA(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int width,
                              int height) {
  static const kernels::NV12ToBGRARows rows = rowsFor(BestPath()).toBGRA;
  return toBGRA(rows, dst, src, width, height);
}

}  // namespace orbivane::yuv
