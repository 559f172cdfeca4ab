// The per-CPU row kernels behind BGRAToNV12 and NV12ToBGRA.
//
// This header is included by the file built with -mavx2, so it must stay free of
// inline functions and templates: an inline definition compiled there could be the
// copy the linker keeps for the whole program, and would then crash CPUs without AVX2.
#pragma once

#include <cstdint>

namespace orbivane::yuv::kernels {

// One pair of picture rows of BGRAToNV12: n pixels (n even, > 0) of the rows src0 and
// src1 become n luma bytes in y0 and y1 and n/2 U, V pairs in uv.
using BGRAToNV12Rows = void (*)(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                                std::uint8_t* y1, std::uint8_t* uv, int n);

// One pair of picture rows of NV12ToBGRA: the n luma bytes of y0 and y1 (n even, > 0)
// with the n/2 U, V pairs of uv become n B, G, R, 255 pixels in dst0 and dst1.
using NV12ToBGRARows = void (*)(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv,
                                std::uint8_t* dst0, std::uint8_t* dst1, int n);

void BGRAToNV12RowsScalar(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                          std::uint8_t* y1, std::uint8_t* uv, int n);
void BGRAToNV12RowsSSE2(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                        std::uint8_t* y1, std::uint8_t* uv, int n);
void BGRAToNV12RowsAVX2(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                        std::uint8_t* y1, std::uint8_t* uv, int n);

void NV12ToBGRARowsScalar(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv,
                          std::uint8_t* dst0, std::uint8_t* dst1, int n);
void NV12ToBGRARowsSSE2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv,
                        std::uint8_t* dst0, std::uint8_t* dst1, int n);
void NV12ToBGRARowsAVX2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv,
                        std::uint8_t* dst0, std::uint8_t* dst1, int n);

}  // namespace orbivane::yuv::kernels
