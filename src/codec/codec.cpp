#include "codec/codec.hpp"

#include "base/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace orbivane::codec {

namespace {

int even(int n) { return n % 2 != 0 ? n - 1 : n; }

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian machine: the word as the hash reads it
  return v;
}

// The hash chain of one row segment.
inline std::uint64_t hashBytes(std::uint64_t h, const std::uint8_t* p, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) h = (h ^ load64(p + i)) * kHashPrime;
  for (; i < n; ++i) h = (h ^ p[i]) * kHashPrime;
  return h;
}

}  // namespace

std::pair<int, int> FitSize(int w, int h, int maxW, int maxH) {
  if (maxW <= 0 || maxH <= 0 || (maxW >= w && maxH >= h)) return {even(w), even(h)};
  const double s = static_cast<double>(maxW) / w;
  const double t = static_cast<double>(maxH) / h;
  const double scale = s > t ? t : s;
  const int outW = std::max(2, even(static_cast<int>(w * scale)));
  const int outH = std::max(2, even(static_cast<int>(scale * h)));
  return {outW, outH};
}

std::uint64_t hashTile(const std::uint8_t* pixels, int stride, int x, int y, int outW, int outH) {
  const int rowBytes = (std::min(outW, x + 64) - x) * 4;
  const int yEnd = std::min(outH, y + 64);
  std::uint64_t h = kHashSeed;
  for (int r = y; r < yEnd; ++r)
    h = hashBytes(h, pixels + static_cast<std::ptrdiff_t>(r) * stride + x * 4, rowBytes);
  return h;
}

// One pixel row of L neighbouring 64-pixel-wide tiles. One hash chain is bound by its
// multiply latency, so the L chains run interleaved; each tile's value is still
// exactly its own chain's.
template <int L>
inline void hashRowLanes(const std::uint8_t* row, std::uint64_t* state) {
  constexpr int kRowBytes = 64 * 4;
  std::uint64_t h[L];
  for (int l = 0; l < L; ++l) h[l] = state[l];
  for (int k = 0; k < kRowBytes; k += 8) {
    for (int l = 0; l < L; ++l) h[l] = (h[l] ^ load64(row + l * kRowBytes + k)) * kHashPrime;
  }
  for (int l = 0; l < L; ++l) state[l] = h[l];
}

void hashTiles(const std::uint8_t* pixels, int stride, int outW, int outH, std::uint64_t* out) {
  const int tilesX = (outW + 63) / 64, tilesY = (outH + 63) / 64;
  const int fullTiles = outW / 64;        // tiles 64 pixels wide
  const int restBytes = (outW % 64) * 4;  // the narrower last column, if any
  for (int ty = 0; ty < tilesY; ++ty) {
    std::uint64_t* state = out + static_cast<std::ptrdiff_t>(ty) * tilesX;
    std::fill(state, state + tilesX, kHashSeed);
    // Row by row through the whole picture width: the reads stay sequential.
    for (int y = ty * 64; y < std::min(outH, ty * 64 + 64); ++y) {
      const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      int tx = 0;
      for (; tx + 8 <= fullTiles; tx += 8) hashRowLanes<8>(row + tx * 256, state + tx);
      if (tx + 4 <= fullTiles) hashRowLanes<4>(row + tx * 256, state + tx), tx += 4;
      if (tx + 2 <= fullTiles) hashRowLanes<2>(row + tx * 256, state + tx), tx += 2;
      if (tx < fullTiles) hashRowLanes<1>(row + tx * 256, state + tx), ++tx;
      if (restBytes > 0) state[tx] = hashBytes(state[tx], row + tx * 256, restBytes);
    }
  }
}

void resizeBGRA(std::uint8_t* dst, int dw, int dh, const std::uint8_t* src, int sw, int sh, int stride) {
  if (dw == sw && dh == sh) {
    for (int r = 0; r < dh; ++r)
      std::memcpy(dst + static_cast<std::ptrdiff_t>(r) * dw * 4, src + r * stride, dw * 4);
    return;
  }
  const double ry = static_cast<double>(sh) / dh;
  const double rx = static_cast<double>(sw) / dw;
  for (int i = 0; i < dh; ++i) {
    const double sy = (i + 0.5) * ry;
    int y0 = static_cast<int>(sy);
    if (y0 >= sh) y0 = sh - 1;
    const int y1 = std::min(y0 + 1, sh - 1);
    const double fy = sy - y0;
    const std::uint8_t* row0 = src + static_cast<std::ptrdiff_t>(y0) * stride;
    const std::uint8_t* row1 = src + static_cast<std::ptrdiff_t>(y1) * stride;
    std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(i) * dw * 4;
    for (int j = 0; j < dw; ++j) {
      const double sx = (j + 0.5) * rx;
      int x0 = static_cast<int>(sx);
      if (x0 >= sw) x0 = sw - 1;
      const int x1 = std::min(x0 + 1, sw - 1);
      const double fx = sx - x0;
      for (int k = 0; k < 3; ++k) {
        const double top = row0[x0 * 4 + k] * (1 - fx) + row0[x1 * 4 + k] * fx;
        const double bottom = row1[x0 * 4 + k] * (1 - fx) + row1[x1 * 4 + k] * fx;
        out[j * 4 + k] = static_cast<std::uint8_t>(static_cast<int>(top * (1 - fy) + bottom * fy + 0.5));
      }
      out[j * 4 + 3] = 255;
    }
  }
}

Encoder::Encoder(int quality, double fullThreshold, int width, int height)
    : quality_(quality), fullThreshold_(fullThreshold) {
  resize(width, height);
}

void Encoder::SetQuality(int q) { quality_ = std::clamp(q, 20, 90); }

void Encoder::SetMaxSize(int maxW, int maxH) {
  if (maxW <= 0 || maxH <= 0 || (maxW == maxW_ && maxH == maxH_)) return;
  maxW_ = maxW;
  maxH_ = maxH;
  resize(srcW_, srcH_);
}

void Encoder::resize(int w, int h) {
  srcW_ = w;
  srcH_ = h;
  std::tie(outW_, outH_) = FitSize(w, h, maxW_, maxH_);
  tilesX_ = (outW_ + tileW_ - 1) / tileW_;
  tilesY_ = (outH_ + tileH_ - 1) / tileH_;
  hashes_.assign(static_cast<std::size_t>(tilesX_) * tilesY_, 0);
  next_.assign(hashes_.size(), 0);
  started_ = false;
  if (w == outW_ && h == outH_) {
    small_ = {};
  } else {
    small_.assign(static_cast<std::size_t>(outW_) * outH_ * 4, 0);
  }
  if (outW_ > 0 && outH_ > 0) jpeg_.Reserve(outW_, outH_);
}

base::Result<std::optional<Frame>> Encoder::Encode(const std::uint8_t* pixels, int width, int height,
                                                   int stride) {
  if (width != srcW_ || height != srcH_) resize(width, height);
  if (!small_.empty()) {
    resizeBGRA(small_.data(), outW_, outH_, pixels, width, height, stride);
    pixels = small_.data();
    stride = outW_ * 4;
  }

  hashTiles(pixels, stride, outW_, outH_, next_.data());
  const std::size_t total = hashes_.size();
  std::vector<bool> changed(total);
  std::size_t count = 0;
  for (std::size_t i = 0; i < total; ++i) {
    if (started_ && next_[i] == hashes_[i]) continue;
    changed[i] = true;
    hashes_[i] = next_[i];
    ++count;
  }
  const bool wasStarted = started_;
  started_ = true;
  if (count == 0) return std::optional<Frame>();

  const double ratio = static_cast<double>(count) / static_cast<double>(total);
  if (!wasStarted || ratio > fullThreshold_ || total < 5) {
    auto full = encodeFull(pixels, stride);
    if (!full) return base::fail(full.error());
    full->DirtyRatio = ratio;
    return std::optional<Frame>(std::move(*full));
  }

  Frame f;
  f.W = outW_;
  f.H = outH_;
  f.DirtyRatio = ratio;
  f.Tiles.reserve(count);
  for (int ty = 0; ty < tilesY_; ++ty) {
    for (int tx = 0; tx < tilesX_; ++tx) {
      if (!changed[static_cast<std::size_t>(tx + ty * tilesX_)]) continue;
      const int x = tx * tileW_, y = ty * tileH_;
      const int w = std::min(tileW_, outW_ - x), h = std::min(tileH_, outH_ - y);
      auto jpeg = encodeRegion(pixels, stride, x, y, w, h);
      if (!jpeg) return base::fail(jpeg.error());
      f.Tiles.push_back(Tile{x, y, w, h, std::move(*jpeg)});
    }
  }
  return std::optional<Frame>(std::move(f));
}

base::Result<Frame> Encoder::encodeFull(const std::uint8_t* pixels, int stride) {
  auto jpeg = jpeg_.Encode(pixels, outW_, outH_, stride, quality_);
  if (!jpeg) return base::fail(jpeg.error());
  Frame f;
  f.W = outW_;
  f.H = outH_;
  f.Full = true;
  f.JPEG.assign(jpeg->begin(), jpeg->end());
  return f;
}

base::Result<base::Bytes> Encoder::encodeRegion(const std::uint8_t* pixels, int stride, int x, int y, int w,
                                                int h) {
  auto jpeg = jpeg_.Encode(pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4, w, h, stride, quality_);
  if (!jpeg) return base::fail(jpeg.error());
  return base::Bytes(jpeg->begin(), jpeg->end());
}

}  // namespace orbivane::codec
