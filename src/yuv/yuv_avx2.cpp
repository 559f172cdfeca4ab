// AVX2 kernels: the SSE2 arithmetic on 256-bit registers (see yuv_sse2.cpp for why each
// lane cannot overflow). Only this file is built with -mavx2 and it is only called after
// the CPU check, so it includes nothing with inline definitions besides the intrinsics.
#include "yuv/yuv_kernels.hpp"

#include <immintrin.h>

namespace orbivane::yuv::kernels {

namespace {

__m256i pair16(int lo, int hi) {
  return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(lo) |
                                            (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16)));
}

// The in-lane packs leave 4-byte groups in the order 0 2 4 6 | 1 3 5 7.
__m256i unpackOrder() { return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7); }
// Loading in the order 0 2 4 6 | 1 3 5 7 makes the in-lane unpacks come out in order.
__m256i packOrder() { return _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7); }

struct Split {
  __m256i e[4], o[4];
};

Split split(const std::uint8_t* src) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  Split s;
  for (int i = 0; i < 4; ++i) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * i));
    s.e[i] = _mm256_and_si256(p, low);
    s.o[i] = _mm256_srli_epi16(p, 8);
  }
  return s;
}

__m256i luma8(__m256i e, __m256i o) {
  const __m256i n =
      _mm256_add_epi32(_mm256_madd_epi16(e, pair16(25, 66)), _mm256_madd_epi16(o, pair16(129, 0)));
  return _mm256_srli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(128 + (16 << 8))), 8);
}

void storeLuma(std::uint8_t* y, const Split& s) {
  const __m256i a = _mm256_packs_epi32(luma8(s.e[0], s.o[0]), luma8(s.e[1], s.o[1]));
  const __m256i b = _mm256_packs_epi32(luma8(s.e[2], s.o[2]), luma8(s.e[3], s.o[3]));
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), unpackOrder());
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), packed);
}

// Block averages of pixels 0-15 (a: 0-7, b: 8-15) as blocks 0 1 4 5 | 2 3 6 7.
__m256i average(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  const __m256i left = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i right = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(left, right), _mm256_set1_epi16(2)), 2);
}

__m256i chroma8(__m256i e, __m256i o) {
  const __m256i bias = _mm256_set1_epi32(128 + (128 << 8));
  const __m256i u =
      _mm256_add_epi32(_mm256_madd_epi16(e, pair16(112, -38)), _mm256_madd_epi16(o, pair16(-74, 0)));
  const __m256i v =
      _mm256_add_epi32(_mm256_madd_epi16(e, pair16(-18, 112)), _mm256_madd_epi16(o, pair16(-94, 0)));
  return _mm256_or_si256(_mm256_srli_epi32(_mm256_add_epi32(u, bias), 8),
                         _mm256_slli_epi32(_mm256_srli_epi32(_mm256_add_epi32(v, bias), 8), 16));
}

void toNV12x32(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0, std::uint8_t* y1,
               std::uint8_t* uv) {
  const Split r0 = split(src0);
  const Split r1 = split(src1);
  storeLuma(y0, r0);
  storeLuma(y1, r1);
  __m256i e[4], o[4];
  for (int i = 0; i < 4; ++i) {
    e[i] = _mm256_add_epi16(r0.e[i], r1.e[i]);
    o[i] = _mm256_add_epi16(r0.o[i], r1.o[i]);
  }
  const __m256i a = chroma8(average(e[0], e[1]), average(o[0], o[1]));
  const __m256i b = chroma8(average(e[2], e[3]), average(o[2], o[3]));
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), unpackOrder());
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), packed);
}

struct Terms {
  __m256i bPart, bWhole, gPart, gWhole, rPart, rWhole;
};

Terms terms(__m256i u, __m256i v) {
  Terms t;
  t.bPart = _mm256_add_epi16(_mm256_slli_epi16(u, 2), _mm256_set1_epi16(224));
  t.bWhole = _mm256_sub_epi16(_mm256_add_epi16(u, u), _mm256_set1_epi16(277));
  t.gPart = _mm256_add_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(48)),
                                              _mm256_mullo_epi16(u, _mm256_set1_epi16(100))),
                             _mm256_set1_epi16(224));
  t.gWhole = _mm256_sub_epi16(_mm256_set1_epi16(135), v);
  t.rPart = _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(153)), _mm256_set1_epi16(96));
  t.rWhole = _mm256_sub_epi16(v, _mm256_set1_epi16(223));
  return t;
}

__m256i clamp255(__m256i x) {
  return _mm256_min_epi16(_mm256_max_epi16(x, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

void store16(std::uint8_t* dst, __m256i y, const Terms& t) {
  const __m256i y42 = _mm256_mullo_epi16(y, _mm256_set1_epi16(42));
  const __m256i b =
      _mm256_add_epi16(_mm256_add_epi16(y, t.bWhole), _mm256_srli_epi16(_mm256_add_epi16(y42, t.bPart), 8));
  const __m256i g =
      _mm256_add_epi16(_mm256_add_epi16(y, t.gWhole), _mm256_srai_epi16(_mm256_add_epi16(y42, t.gPart), 8));
  const __m256i r =
      _mm256_add_epi16(_mm256_add_epi16(y, t.rWhole), _mm256_srli_epi16(_mm256_add_epi16(y42, t.rPart), 8));
  const __m256i bg = _mm256_or_si256(clamp255(b), _mm256_slli_epi16(clamp255(g), 8));
  const __m256i ra = _mm256_or_si256(clamp255(r), _mm256_set1_epi16(static_cast<short>(0xFF00)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_unpacklo_epi16(bg, ra));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_unpackhi_epi16(bg, ra));
}

void storeRow32(std::uint8_t* dst, const std::uint8_t* yRow, const Terms& lo, const Terms& hi) {
  const __m256i y = _mm256_permutevar8x32_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yRow)), packOrder());
  const __m256i zero = _mm256_setzero_si256();
  store16(dst, _mm256_unpacklo_epi8(y, zero), lo);
  store16(dst + 64, _mm256_unpackhi_epi8(y, zero), hi);
}

void toBGRAx32(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv, std::uint8_t* dst0,
               std::uint8_t* dst1) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  const __m256i c =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv)), packOrder());
  const __m256i lo = _mm256_unpacklo_epi16(c, c), hi = _mm256_unpackhi_epi16(c, c);
  const Terms tLo = terms(_mm256_and_si256(lo, low), _mm256_srli_epi16(lo, 8));
  const Terms tHi = terms(_mm256_and_si256(hi, low), _mm256_srli_epi16(hi, 8));
  storeRow32(dst0, y0, tLo, tHi);
  storeRow32(dst1, y1, tLo, tHi);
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
