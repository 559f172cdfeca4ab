// SSE2 kernels (the x86-64 baseline). Every intermediate fits its lane, so the results
// equal the scalar formulas bit for bit. BGRAToNV12: luma sums stay below 2^16 in 32-bit
// lanes; |112B̄ − 38R̄ − 74Ḡ| <= 28560, so after adding 128·256 a logical shift is the
// arithmetic one. NV12ToBGRA: see Terms below.
#include "yuv/yuv_kernels.hpp"

#include <emmintrin.h>

namespace orbivane::yuv::kernels {

namespace {

// A 32-bit lane holding lo in its low and hi in its high 16 bits.
__m128i pair16(int lo, int hi) {
  return _mm_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(lo) |
                                         (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16)));
}

// 16 pixels of one row, split into even bytes (B, R as 16-bit lanes) and odd bytes
// (G, A), four pixels per register.
struct Split {
  __m128i e[4], o[4];
};

Split split(const std::uint8_t* src) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  Split s;
  for (int i = 0; i < 4; ++i) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
    s.e[i] = _mm_and_si128(p, low);
    s.o[i] = _mm_srli_epi16(p, 8);
  }
  return s;
}

// Luma of 4 pixels, one per 32-bit lane.
__m128i luma4(__m128i e, __m128i o) {
  const __m128i n = _mm_add_epi32(_mm_madd_epi16(e, pair16(25, 66)), _mm_madd_epi16(o, pair16(129, 0)));
  return _mm_srli_epi32(_mm_add_epi32(n, _mm_set1_epi32(128 + (16 << 8))), 8);
}

void storeLuma(std::uint8_t* y, const Split& s) {
  const __m128i a = _mm_packs_epi32(luma4(s.e[0], s.o[0]), luma4(s.e[1], s.o[1]));
  const __m128i b = _mm_packs_epi32(luma4(s.e[2], s.o[2]), luma4(s.e[3], s.o[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(a, b));
}

// Rounded block averages of 4 blocks from the two-row sums of pixels 0-3 (a) and 4-7 (b).
__m128i average(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  const __m128i left = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i right = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(left, right), _mm_set1_epi16(2)), 2);
}

// U | V << 16 per 32-bit lane for 4 blocks of averages (e: B̄, R̄; o: Ḡ, Ā).
__m128i chroma4(__m128i e, __m128i o) {
  const __m128i bias = _mm_set1_epi32(128 + (128 << 8));
  const __m128i u = _mm_add_epi32(_mm_madd_epi16(e, pair16(112, -38)), _mm_madd_epi16(o, pair16(-74, 0)));
  const __m128i v = _mm_add_epi32(_mm_madd_epi16(e, pair16(-18, 112)), _mm_madd_epi16(o, pair16(-94, 0)));
  return _mm_or_si128(_mm_srli_epi32(_mm_add_epi32(u, bias), 8),
                      _mm_slli_epi32(_mm_srli_epi32(_mm_add_epi32(v, bias), 8), 16));
}

void toNV12x16(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0, std::uint8_t* y1,
               std::uint8_t* uv) {
  const Split r0 = split(src0);
  const Split r1 = split(src1);
  storeLuma(y0, r0);
  storeLuma(y1, r1);
  __m128i e[4], o[4];
  for (int i = 0; i < 4; ++i) {
    e[i] = _mm_add_epi16(r0.e[i], r1.e[i]);
    o[i] = _mm_add_epi16(r0.o[i], r1.o[i]);
  }
  const __m128i a = chroma4(average(e[0], e[1]), average(o[0], o[1]));
  const __m128i b = chroma4(average(e[2], e[3]), average(o[2], o[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm_packus_epi16(a, b));
}

// NV12ToBGRA works at half scale: 298Y + c = 2·(149Y + ⌊c/2⌋) + (c & 1), and the odd
// bit never changes ⌊·/256⌋. With p = 149Y − 8192 and a per-block term t (the channel's
// ⌊c/2⌋ + 8192) both within int16, a saturating add gives min(149Y + ⌊c/2⌋, 32767),
// and max(· >> 7, 0) is the clamped channel. Blue's term does not fit one int16, so it
// is added as two equal halves; the first add can only saturate upwards when the
// halves are positive, so the second keeps the result saturated.
struct Terms {
  __m128i b, g, r;
};

// w: U | V << 8 per block.
Terms terms(__m128i w) {
  const __m128i u = _mm_and_si128(w, _mm_set1_epi16(0x00FF));
  const __m128i v256 = _mm_and_si128(w, _mm_set1_epi16(static_cast<short>(0xFF00)));
  Terms t;
  // (258U − 70688/2 + 8192) / 2
  t.b = _mm_sub_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(129)), _mm_set1_epi16(13576));
  // 34784/2 + 8192 − 50U − 104V; (V·256 · 104·256) >> 16 = 104V.
  t.g = _mm_sub_epi16(_mm_sub_epi16(_mm_set1_epi16(25584), _mm_mullo_epi16(u, _mm_set1_epi16(50))),
                      _mm_mulhi_epu16(v256, _mm_set1_epi16(104 << 8)));
  // ⌊409V / 2⌋ − 56992/2 + 8192; (V·256 · 409·128) >> 16 = ⌊409V / 2⌋.
  t.r = _mm_sub_epi16(_mm_mulhi_epu16(v256, _mm_set1_epi16(static_cast<short>(409 * 128))),
                      _mm_set1_epi16(20304));
  return t;
}

// Each block's terms twice, once per pixel of the pair.
Terms dupLo(const Terms& t) {
  return {_mm_unpacklo_epi16(t.b, t.b), _mm_unpacklo_epi16(t.g, t.g), _mm_unpacklo_epi16(t.r, t.r)};
}
Terms dupHi(const Terms& t) {
  return {_mm_unpackhi_epi16(t.b, t.b), _mm_unpackhi_epi16(t.g, t.g), _mm_unpackhi_epi16(t.r, t.r)};
}

// 8 pixels; y holds Y | 96 << 8 per pixel, which times 149 is 149Y − 8192 (mod 2^16).
void store8(std::uint8_t* dst, __m128i y, const Terms& t) {
  const __m128i p = _mm_mullo_epi16(y, _mm_set1_epi16(149));
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_max_epi16(_mm_srai_epi16(_mm_adds_epi16(_mm_adds_epi16(p, t.b), t.b), 7), zero);
  const __m128i g = _mm_max_epi16(_mm_srai_epi16(_mm_adds_epi16(p, t.g), 7), zero);
  const __m128i r = _mm_max_epi16(_mm_srai_epi16(_mm_adds_epi16(p, t.r), 7), zero);
  const __m128i bg = _mm_or_si128(b, _mm_slli_epi16(g, 8));
  const __m128i ra = _mm_or_si128(r, _mm_set1_epi16(static_cast<short>(0xFF00)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(bg, ra));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(bg, ra));
}

void storeRow16(std::uint8_t* dst, const std::uint8_t* yRow, const Terms& lo, const Terms& hi) {
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow));
  const __m128i k = _mm_set1_epi8(96);
  store8(dst, _mm_unpacklo_epi8(y, k), lo);
  store8(dst + 32, _mm_unpackhi_epi8(y, k), hi);
}

void toBGRAx16(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv, std::uint8_t* dst0,
               std::uint8_t* dst1) {
  const Terms t = terms(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uv)));
  const Terms lo = dupLo(t), hi = dupHi(t);
  storeRow16(dst0, y0, lo, hi);
  storeRow16(dst1, y1, lo, hi);
}

}  // namespace

// Rows shorter than a vector go to the scalar code; otherwise the last vector overlaps
// the one before it, recomputing a few pixels to the same values.
void BGRAToNV12RowsSSE2(const std::uint8_t* src0, const std::uint8_t* src1, std::uint8_t* y0,
                        std::uint8_t* y1, std::uint8_t* uv, int n) {
  if (n < 16) return BGRAToNV12RowsScalar(src0, src1, y0, y1, uv, n);
  for (int x = 0;; x += 16) {
    if (x > n - 16) x = n - 16;
    toNV12x16(src0 + x * 4, src1 + x * 4, y0 + x, y1 + x, uv + x);
    if (x == n - 16) break;
  }
}

void NV12ToBGRARowsSSE2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* uv,
                        std::uint8_t* dst0, std::uint8_t* dst1, int n) {
  if (n < 16) return NV12ToBGRARowsScalar(y0, y1, uv, dst0, dst1, n);
  for (int x = 0;; x += 16) {
    if (x > n - 16) x = n - 16;
    toBGRAx16(y0 + x, y1 + x, uv + x, dst0 + x * 4, dst1 + x * 4);
    if (x == n - 16) break;
  }
}

}  // namespace orbivane::yuv::kernels
