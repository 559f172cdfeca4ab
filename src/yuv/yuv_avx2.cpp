// AVX2 kernels, bit-exact like the others. BGRAToNV12 uses byte multiply-adds and pavgb
// with an exactness fix; NV12ToBGRA is the SSE2 arithmetic on 256-bit registers. Only
// this file is built with -mavx2 and it runs only after the CPU check, so it includes
// nothing with inline definitions besides the intrinsics.
#include "yuv/yuv_kernels.hpp"

#include <immintrin.h>

namespace orbivane::yuv::kernels {

namespace {

// Bytes b0 b1 b2 b3 repeated in every 32-bit lane.
__m256i bytes4(int b0, int b1, int b2, int b3) {
  return _mm256_set1_epi32(static_cast<int>(
      static_cast<std::uint8_t>(b0) | static_cast<std::uint8_t>(b1) << 8 |
      static_cast<std::uint8_t>(b2) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b3)) << 24));
}

// The in-lane packs leave 4-byte groups in the order 0 2 4 6 | 1 3 5 7.
__m256i unpackOrder() { return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7); }
// Loading in the order 0 2 4 6 | 1 3 5 7 makes the in-lane unpacks come out in order.
__m256i packOrder() { return _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7); }

// Luma sums minus 220·128 of 16 pixels (a: 0-7, b: 8-15) as 16-bit words, pixels
// 0-3 8-11 | 4-7 12-15. The pixels are taken as signed p − 128 so that the unsigned
// coefficients may exceed 127: 25(B−128) + 129(G−128) and 66(R−128) stay within int16.
__m256i lumaSums(__m256i a, __m256i b) {
  const __m256i coef = bytes4(25, 129, 66, 0), flip = _mm256_set1_epi8(static_cast<char>(0x80));
  return _mm256_hadd_epi16(_mm256_maddubs_epi16(coef, _mm256_xor_si256(a, flip)),
                           _mm256_maddubs_epi16(coef, _mm256_xor_si256(b, flip)));
}

void storeLuma(std::uint8_t* y, const __m256i* px) {
  // + 220·128 back, + 128 to round, + 16·256 for the offset; the sum fits in 16 bits unsigned.
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(220 * 128 + 128 + (16 << 8)));
  const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(lumaSums(px[0], px[1]), bias), 8);
  const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(lumaSums(px[2], px[3]), bias), 8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), unpackOrder()));
}

__m256i evenPixels(__m256i a, __m256i b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
}
__m256i oddPixels(__m256i a, __m256i b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD));
}

// Rounded averages (sum + 2) >> 2 of the 8 blocks under 16 pixels (a: 0-7, b: 8-15) of
// both rows, as bytes B̄ Ḡ R̄ Ā, blocks 0 1 4 5 | 2 3 6 7. pavgb rounds halves up;
// averaging the two vertical averages can round up twice, so 1 comes off where one of
// them had an odd sum and the sum of the two is odd as well.
__m256i blockAverages(__m256i a0, __m256i b0, __m256i a1, __m256i b1) {
  const __m256i xa = _mm256_avg_epu8(a0, a1), xb = _mm256_avg_epu8(b0, b1);
  const __m256i ta = _mm256_xor_si256(a0, a1), tb = _mm256_xor_si256(b0, b1);
  const __m256i xl = evenPixels(xa, xb), xr = oddPixels(xa, xb);
  const __m256i halves = _mm256_or_si256(evenPixels(ta, tb), oddPixels(ta, tb));
  const __m256i fix =
      _mm256_and_si256(_mm256_and_si256(halves, _mm256_xor_si256(xl, xr)), _mm256_set1_epi8(1));
  return _mm256_sub_epi8(_mm256_avg_epu8(xl, xr), fix);
}

// U, V words per block from averages B̄ Ḡ R̄ Ā as bytes; each partial sum fits int16.
__m256i chroma(__m256i avg) {
  const __m256i rotate = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                          2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  // 112B̄ − 74Ḡ | 112R̄, then −38R̄ | −18B̄ − 94Ḡ from R̄ Ā B̄ Ḡ.
  const __m256i first = _mm256_maddubs_epi16(avg, bytes4(112, -74, 112, 0));
  const __m256i second = _mm256_maddubs_epi16(_mm256_shuffle_epi8(avg, rotate), bytes4(-38, 0, -18, -94));
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(128 + (128 << 8)));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(first, second), bias), 8);
}

void toNV12x32(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0, std::uint8_t* y1,
               std::uint8_t* uv) {
  __m256i r0[4], r1[4];
  for (int i = 0; i < 4; ++i) {
    r0[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src0 + 32 * i));
    r1[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src1 + 32 * i));
  }
  storeLuma(y0, r0);
  storeLuma(y1, r1);
  // Blocks 0 1 4 5 | 2 3 6 7, and 8 9 12 13 | 10 11 14 15.
  const __m256i a = chroma(blockAverages(r0[0], r0[1], r1[0], r1[1]));
  const __m256i b = chroma(blockAverages(r0[2], r0[3], r1[2], r1[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), unpackOrder()));
}

// Per-block terms of NV12ToBGRA at half scale (see yuv_sse2.cpp), one 16-bit word each.
struct Terms {
  __m256i b, g, r;
};

// w: U | V << 8 per block.
Terms terms(__m256i w) {
  const __m256i u = _mm256_and_si256(w, _mm256_set1_epi16(0x00FF));
  Terms t;
  t.b = _mm256_sub_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(129)), _mm256_set1_epi16(13576));
  const __m256i uv = _mm256_maddubs_epi16(w, _mm256_set1_epi16(52 << 8 | 25));  // 25U + 52V
  t.g = _mm256_sub_epi16(_mm256_set1_epi16(25584), _mm256_add_epi16(uv, uv));
  // (V·256 · 409·128) >> 16 = ⌊409V / 2⌋.
  t.r =
      _mm256_sub_epi16(_mm256_mulhi_epu16(_mm256_and_si256(w, _mm256_set1_epi16(static_cast<short>(0xFF00))),
                                          _mm256_set1_epi16(static_cast<short>(409 * 128))),
                       _mm256_set1_epi16(20304));
  return t;
}

Terms dupLo(const Terms& t) {
  return {_mm256_unpacklo_epi16(t.b, t.b), _mm256_unpacklo_epi16(t.g, t.g), _mm256_unpacklo_epi16(t.r, t.r)};
}
Terms dupHi(const Terms& t) {
  return {_mm256_unpackhi_epi16(t.b, t.b), _mm256_unpackhi_epi16(t.g, t.g), _mm256_unpackhi_epi16(t.r, t.r)};
}

// 16 pixels; y holds Y | 96 << 8 per pixel, which times 149 is 149Y − 8192 (mod 2^16).
void store16(std::uint8_t* dst, __m256i y, const Terms& t) {
  const __m256i p = _mm256_mullo_epi16(y, _mm256_set1_epi16(149));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i b =
      _mm256_max_epi16(_mm256_srai_epi16(_mm256_adds_epi16(_mm256_adds_epi16(p, t.b), t.b), 7), zero);
  const __m256i g = _mm256_max_epi16(_mm256_srai_epi16(_mm256_adds_epi16(p, t.g), 7), zero);
  const __m256i r = _mm256_max_epi16(_mm256_srai_epi16(_mm256_adds_epi16(p, t.r), 7), zero);
  const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
  const __m256i ra = _mm256_or_si256(r, _mm256_set1_epi16(static_cast<short>(0xFF00)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_unpacklo_epi16(bg, ra));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_unpackhi_epi16(bg, ra));
}

void storeRow32(std::uint8_t* dst, const std::uint8_t* yRow, const Terms& lo, const Terms& hi) {
  const __m256i y =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(yRow)), packOrder());
  const __m256i k = _mm256_set1_epi8(96);
  store16(dst, _mm256_unpacklo_epi8(y, k), lo);
  store16(dst + 64, _mm256_unpackhi_epi8(y, k), hi);
}

void toBGRAx32(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv, std::uint8_t* dst0,
               std::uint8_t* dst1) {
  const Terms t = terms(
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv)), packOrder()));
  const Terms lo = dupLo(t), hi = dupHi(t);
  storeRow32(dst0, y0, lo, hi);
  storeRow32(dst1, y1, lo, hi);
}

}  // namespace

// Rows shorter than a vector go to the SSE2 code; otherwise the last vector overlaps
// the one before it.
void BGRAToNV12RowsAVX2(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                        std::uint8_t* y1, std::uint8_t* uv, int n) {
  if (n < 32) return BGRAToNV12RowsSSE2(src0, src1, y0, y1, uv, n);
  for (int x = 0;; x += 32) {
    if (x > n - 32) x = n - 32;
    toNV12x32(src0 + x * 4, src1 + x * 4, y0 + x, y1 + x, uv + x);
    if (x == n - 32) break;
  }
}

void NV12ToBGRARowsAVX2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv,
                        std::uint8_t* dst0, std::uint8_t* dst1, int n) {
  if (n < 32) return NV12ToBGRARowsSSE2(y0, y1, uv, dst0, dst1, n);
  for (int x = 0;; x += 32) {
    if (x > n - 32) x = n - 32;
    toBGRAx32(y0 + x, y1 + x, uv + x, dst0 + x * 4, dst1 + x * 4);
    if (x == n - 32) break;
  }
}

}  // namespace orbivane::yuv::kernels
