#include "codec/codec.hpp"

#include "base/bytes.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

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

namespace {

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

// Tiles tx0..tx1-1 of tile row ty into state[tx0..tx1). Row by row through the run's
// width: the reads stay sequential.
void hashRun(const std::uint8_t* pixels, int stride, int outW, int outH, int ty, int tx0, int tx1,
             std::uint64_t* state) {
  const int fullEnd = std::min(tx1, outW / 64);                 // tiles 64 pixels wide
  const int restBytes = tx1 > outW / 64 ? (outW % 64) * 4 : 0;  // the narrower last column
  std::fill(state + tx0, state + tx1, kHashSeed);
  for (int y = ty * 64; y < std::min(outH, ty * 64 + 64); ++y) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    int tx = tx0;
    for (; tx + 8 <= fullEnd; tx += 8) hashRowLanes<8>(row + tx * 256, state + tx);
    if (tx + 4 <= fullEnd) hashRowLanes<4>(row + tx * 256, state + tx), tx += 4;
    if (tx + 2 <= fullEnd) hashRowLanes<2>(row + tx * 256, state + tx), tx += 2;
    if (tx < fullEnd) hashRowLanes<1>(row + tx * 256, state + tx), ++tx;
    if (restBytes > 0) state[tx] = hashBytes(state[tx], row + tx * 256, restBytes);
  }
}

// Output columns j0..j1-1 of rows i0..i1-1 of the bilinear down-scaling.
void resizeArea(std::uint8_t* dst, int dw, int dh, const std::uint8_t* src, int sw, int sh, int stride,
                int j0, int j1, int i0, int i1) {
  const double ry = static_cast<double>(sh) / dh;
  const double rx = static_cast<double>(sw) / dw;
  for (int i = i0; i < i1; ++i) {
    const double sy = (i + 0.5) * ry;
    int y0 = static_cast<int>(sy);
    if (y0 >= sh) y0 = sh - 1;
    const int y1 = std::min(y0 + 1, sh - 1);
    const double fy = sy - y0;
    const std::uint8_t* row0 = src + static_cast<std::ptrdiff_t>(y0) * stride;
    const std::uint8_t* row1 = src + static_cast<std::ptrdiff_t>(y1) * stride;
    std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(i) * dw * 4;
    for (int j = j0; j < j1; ++j) {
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

// The output span [lo, hi) whose bilinear reads touch source pixels [a, b) when n
// source pixels map onto m: output k reads trunc((k + 0.5) × n/m) and the next one.
// One more on each side absorbs rounding.
std::pair<int, int> mapSpan(long long a, long long b, int n, int m) {
  const double r = static_cast<double>(n) / m;
  const double lo = std::floor((static_cast<double>(a) - 1) / r - 0.5) - 1;
  const double hi = std::ceil(static_cast<double>(b) / r - 0.5) + 1;
  return {static_cast<int>(std::clamp(lo, 0.0, static_cast<double>(m))),
          static_cast<int>(std::clamp(hi, 0.0, static_cast<double>(m)))};
}

}  // namespace

void hashTiles(const std::uint8_t* pixels, int stride, int outW, int outH, std::uint64_t* out) {
  const int tilesX = (outW + 63) / 64, tilesY = (outH + 63) / 64;
  for (int ty = 0; ty < tilesY; ++ty)
    hashRun(pixels, stride, outW, outH, ty, 0, tilesX, out + static_cast<std::ptrdiff_t>(ty) * tilesX);
}

void resizeBGRA(std::uint8_t* dst, int dw, int dh, const std::uint8_t* src, int sw, int sh, int stride) {
  if (dw == sw && dh == sh) {
    for (int r = 0; r < dh; ++r)
      std::memcpy(dst + static_cast<std::ptrdiff_t>(r) * dw * 4, src + r * stride, dw * 4);
    return;
  }
  resizeArea(dst, dw, dh, src, sw, sh, stride, 0, dw, 0, dh);
}

// Helper threads for the tile JPEGs of one step, each with its own JPEG encoder.
// Sleeping threads can take long to wake, so the caller never waits for one: it
// claims indices itself from the same counter, and helpers join in when they run.
// A claim carries the step's number, so a helper that wakes after its step is over
// claims nothing and never touches a finished job.
class TilePool {
 public:
  using Job = std::function<void(int, JpegEncoder&)>;

  explicit TilePool(int helpers) {
    threads_.reserve(static_cast<std::size_t>(helpers));
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
  }

  ~TilePool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins
  }

  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;

  void Run(int n, JpegEncoder& own, const Job& job) {
    std::uint32_t step = 0;
    {
      std::lock_guard lock(mu_);
      step = ++step_;
      job_ = &job;
      n_ = n;
      finished_.store(0, std::memory_order_relaxed);
      ticket_.store(std::uint64_t{step} << 32, std::memory_order_release);
    }
    wake_.notify_all();
    drain(step, n, job, own);
    // What is left is at most one tile per helper, already running.
    while (finished_.load(std::memory_order_acquire) != n) std::this_thread::yield();
  }

 private:
  // Claims and runs indices of step `step` until none is left.
  void drain(std::uint32_t step, int n, const Job& job, JpegEncoder& jpeg) {
    std::uint64_t t = ticket_.load(std::memory_order_acquire);
    for (;;) {
      if (t >> 32 != step || static_cast<int>(t & 0xFFFFFFFFu) >= n) return;
      if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
      job(static_cast<int>(t & 0xFFFFFFFFu), jpeg);
      finished_.fetch_add(1, std::memory_order_release);
      t = ticket_.load(std::memory_order_acquire);
    }
  }

  void work() {
    JpegEncoder jpeg;
    jpeg.Reserve(64, 64);
    std::uint32_t seen = 0;
    for (;;) {
      const Job* job = nullptr;
      int n = 0;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stop_ || step_ != seen; });
        if (stop_) return;
        seen = step_;
        job = job_;
        n = n_;
      }
      // A woken helper often lands on the caller's CPU and holds it up inside the
      // wake-up call; stepping aside first lets the caller get on with its tiles.
      std::this_thread::yield();
      drain(seen, n, *job, jpeg);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::uint32_t step_ = 0;    // the latest Run's number
  const Job* job_ = nullptr;  // that Run's job and size, valid while it claims
  int n_ = 0;
  std::atomic<std::uint64_t> ticket_{0};  // step << 32 | next index
  std::atomic<int> finished_{0};
  std::vector<std::jthread> threads_;
};

namespace {

int defaultTileThreads() {
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hw - 1, 1, 4);
}

// One tile's JPEG, copied out of the encoder's reused buffer.
base::Result<base::Bytes> encodeRegion(JpegEncoder& jpeg, const std::uint8_t* pixels, int stride,
                                       const Tile& t, int quality) {
  auto out =
      jpeg.Encode(pixels + static_cast<std::ptrdiff_t>(t.Y) * stride + t.X * 4, t.W, t.H, stride, quality);
  if (!out) return base::fail(out.error());
  return base::Bytes(out->begin(), out->end());
}

}  // namespace

Encoder::Encoder(int quality, double fullThreshold, int width, int height)
    : quality_(quality), fullThreshold_(fullThreshold), tileThreads_(defaultTileThreads()) {
  resize(width, height);
}

Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

void Encoder::SetQuality(int q) { quality_ = std::clamp(q, 20, 90); }

void Encoder::SetMaxSize(int maxW, int maxH) {
  if (maxW <= 0 || maxH <= 0 || (maxW == maxW_ && maxH == maxH_)) return;
  maxW_ = maxW;
  maxH_ = maxH;
  resize(srcW_, srcH_);
}

void Encoder::SetTileThreads(int n) {
  n = std::max(n, 1);
  if (n == tileThreads_) return;
  tileThreads_ = n;
  pool_.reset();
}

void Encoder::resize(int w, int h) {
  srcW_ = w;
  srcH_ = h;
  std::tie(outW_, outH_) = FitSize(w, h, maxW_, maxH_);
  tilesX_ = (outW_ + tileW_ - 1) / tileW_;
  tilesY_ = (outH_ + tileH_ - 1) / tileH_;
  hashes_.assign(static_cast<std::size_t>(tilesX_) * tilesY_, 0);
  next_.assign(hashes_.size(), 0);
  marks_.assign(hashes_.size(), 0);
  started_ = false;
  if (w == outW_ && h == outH_) {
    small_ = {};
  } else {
    small_.assign(static_cast<std::size_t>(outW_) * outH_ * 4, 0);
  }
  if (outW_ > 0 && outH_ > 0) jpeg_.Reserve(outW_, outH_);
}

void Encoder::markDamage(std::span<const Rect> damage) {
  std::fill(marks_.begin(), marks_.end(), 0);
  for (const Rect& r : damage) {
    const long long x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(r.x) + r.w, srcW_);
    const long long y1 = std::min<long long>(static_cast<long long>(r.y) + r.h, srcH_);
    if (x0 >= x1 || y0 >= y1) continue;
    // Output pixels whose value can depend on the rectangle; with scaling, the
    // bilinear reads reach one source pixel beyond each output pixel's position.
    int ox0 = static_cast<int>(x0), ox1 = static_cast<int>(x1), oy0 = static_cast<int>(y0),
        oy1 = static_cast<int>(y1);
    if (!small_.empty()) {
      std::tie(ox0, ox1) = mapSpan(x0, x1, srcW_, outW_);
      std::tie(oy0, oy1) = mapSpan(y0, y1, srcH_, outH_);
    }
    ox1 = std::min(ox1, outW_);
    oy1 = std::min(oy1, outH_);
    if (ox0 >= ox1 || oy0 >= oy1) continue;
    for (int ty = oy0 / tileH_; ty <= (oy1 - 1) / tileH_; ++ty) {
      std::uint8_t* row = marks_.data() + static_cast<std::ptrdiff_t>(ty) * tilesX_;
      std::fill(row + ox0 / tileW_, row + (ox1 - 1) / tileW_ + 1, 1);
    }
  }
}

base::Result<std::optional<Frame>> Encoder::Encode(const std::uint8_t* pixels, int width, int height,
                                                   int stride, std::optional<std::span<const Rect>> damage) {
  if (width != srcW_ || height != srcH_) resize(width, height);
  const bool partial = started_ && damage.has_value();
  if (partial && damage->empty()) return std::optional<Frame>();
  const std::uint8_t* src = pixels;
  const int srcStride = stride;
  if (!small_.empty()) {
    pixels = small_.data();
    stride = outW_ * 4;
  }

  if (!partial) {
    if (!small_.empty()) resizeBGRA(small_.data(), outW_, outH_, src, width, height, srcStride);
    hashTiles(pixels, stride, outW_, outH_, next_.data());
  } else {
    // Only the runs of touched tiles are scaled and hashed; the scaled copy keeps the
    // rest from earlier steps, which is what scaling it again would give.
    markDamage(*damage);
    for (int ty = 0; ty < tilesY_; ++ty) {
      const std::uint8_t* row = marks_.data() + static_cast<std::ptrdiff_t>(ty) * tilesX_;
      for (int tx0 = 0; tx0 < tilesX_;) {
        if (!row[tx0]) {
          ++tx0;
          continue;
        }
        int tx1 = tx0 + 1;
        while (tx1 < tilesX_ && row[tx1]) ++tx1;
        if (!small_.empty()) {
          resizeArea(small_.data(), outW_, outH_, src, width, height, srcStride, tx0 * tileW_,
                     std::min(outW_, tx1 * tileW_), ty * tileH_, std::min(outH_, ty * tileH_ + tileH_));
        }
        hashRun(pixels, stride, outW_, outH_, ty, tx0, tx1,
                next_.data() + static_cast<std::ptrdiff_t>(ty) * tilesX_);
        tx0 = tx1;
      }
    }
  }

  const int total = static_cast<int>(hashes_.size());
  changed_.clear();
  for (int i = 0; i < total; ++i) {
    if (partial && !marks_[static_cast<std::size_t>(i)]) continue;
    if (started_ && next_[static_cast<std::size_t>(i)] == hashes_[static_cast<std::size_t>(i)]) continue;
    hashes_[static_cast<std::size_t>(i)] = next_[static_cast<std::size_t>(i)];
    changed_.push_back(i);
  }
  const bool wasStarted = started_;
  started_ = true;
  if (changed_.empty()) return std::optional<Frame>();

  const double ratio = static_cast<double>(changed_.size()) / static_cast<double>(total);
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
  if (auto ok = encodeTiles(pixels, stride, f); !ok) return base::fail(ok.error());
  return std::optional<Frame>(std::move(f));
}

base::Result<void> Encoder::encodeTiles(const std::uint8_t* pixels, int stride, Frame& f) {
  const int n = static_cast<int>(changed_.size());
  f.Tiles.resize(changed_.size());
  for (int k = 0; k < n; ++k) {
    const int tx = changed_[static_cast<std::size_t>(k)] % tilesX_,
              ty = changed_[static_cast<std::size_t>(k)] / tilesX_;
    Tile& t = f.Tiles[static_cast<std::size_t>(k)];
    t.X = tx * tileW_;
    t.Y = ty * tileH_;
    t.W = std::min(tileW_, outW_ - t.X);
    t.H = std::min(tileH_, outH_ - t.Y);
  }

  if (tileThreads_ <= 1 || n < kParallelTiles) {
    for (Tile& t : f.Tiles) {
      auto jpeg = encodeRegion(jpeg_, pixels, stride, t, quality_);
      if (!jpeg) return base::fail(jpeg.error());
      t.JPEG = std::move(*jpeg);
    }
    return {};
  }

  // Every tile writes only its own slots; the first error in tile order is the one
  // a serial pass would have stopped at.
  if (!pool_) pool_ = std::make_unique<TilePool>(tileThreads_ - 1);
  std::vector<std::optional<base::Error>> errors(changed_.size());
  const int quality = quality_;
  pool_->Run(n, jpeg_, [&](int k, JpegEncoder& jpeg) {
    Tile& t = f.Tiles[static_cast<std::size_t>(k)];
    auto out = encodeRegion(jpeg, pixels, stride, t, quality);
    if (out) {
      t.JPEG = std::move(*out);
    } else {
      errors[static_cast<std::size_t>(k)] = out.error();
    }
  });
  for (auto& e : errors) {
    if (e) return base::fail(std::move(*e));
  }
  return {};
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

}  // namespace orbivane::codec
