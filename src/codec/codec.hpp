// The tile codec: cuts the (optionally down-scaled) screen into 64×64 tiles, hashes
// each, and JPEG-encodes only the tiles that changed since the last step, or the
// whole picture when too much changed or a keyframe is due.
#pragma once

#include "base/error.hpp"
#include "codec/frame.hpp"
#include "codec/jpeg.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orbivane::codec {

// The largest even size within maxW×maxH that keeps the aspect ratio (no limit when
// either is <= 0).
std::pair<int, int> FitSize(int w, int h, int maxW, int maxH);

inline constexpr std::uint64_t kHashSeed = 0x14650FB0739D0383ull;
inline constexpr std::uint64_t kHashPrime = 0x100000001B3ull;

// The hash of one tile's bytes: rows y..min(outH, y+64)-1, each from column x for
// min(outW, x+64)-x pixels, 8 bytes at a time, then the rest byte by byte.
std::uint64_t hashTile(const std::uint8_t* pixels, int stride, int x, int y, int outW, int outH);

// The hashes of all tiles of an outW×outH picture, row-major (tilesX×tilesY values).
void hashTiles(const std::uint8_t* pixels, int stride, int outW, int outH, std::uint64_t* out);

// Bilinear down-scaling of B,G,R,X pixels; the output is packed (dw×4 bytes a row)
// with the fourth byte 255.
void resizeBGRA(std::uint8_t* dst, int dw, int dh, const std::uint8_t* src, int sw, int sh, int stride);

// A rectangle of source pixels.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class TilePool;

// Per-session encoder state; used by one thread at a time. Tile JPEGs of a step with
// many changed tiles are spread over a few helper threads the encoder owns.
class Encoder {
 public:
  // Set up for width×height sources. Quality 60 and threshold 0.35 are what the
  // session and the self-test use.
  Encoder(int quality, double fullThreshold, int width, int height);
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // One source picture (B,G,R,X, rows `stride` bytes apart) → a full frame, a tile
  // frame, or nothing when no tile changed. Errors come only from the JPEG encoder.
  //
  // `damage`, when given, lists source rectangles that contain every change since the
  // previous call: only tiles they touch are scaled and hashed, all others count as
  // unchanged (a change outside them is not seen). The first picture, the one after
  // ForceKeyframe and the one after a resize are examined whole regardless.
  base::Result<std::optional<Frame>> Encode(const std::uint8_t* pixels, int width, int height, int stride,
                                            std::optional<std::span<const Rect>> damage = std::nullopt);

  void ForceKeyframe() { started_ = false; }
  void SetQuality(int q);
  int Quality() const { return quality_; }
  void SetMaxSize(int maxW, int maxH);
  std::pair<int, int> TargetSize() const { return {outW_, outH_}; }

  // How many threads encode the tiles of one step, the caller's included; 1 keeps it
  // all on the caller. The default is min(4, hardware threads - 1), at least 1.
  void SetTileThreads(int n);
  int TileThreads() const { return tileThreads_; }

  // Steps with at least this many changed tiles use the helper threads; below it,
  // waking them costs more than they save.
  static constexpr int kParallelTiles = 64;

 private:
  void resize(int w, int h);
  void markDamage(std::span<const Rect> damage);
  base::Result<void> encodeTiles(const std::uint8_t* pixels, int stride, Frame& f);
  base::Result<Frame> encodeFull(const std::uint8_t* pixels, int stride);

  static constexpr int tileW_ = 64, tileH_ = 64;
  int quality_;
  double fullThreshold_;
  int srcW_ = 0, srcH_ = 0;
  int outW_ = 0, outH_ = 0;
  int maxW_ = 0, maxH_ = 0;
  int tilesX_ = 0, tilesY_ = 0;
  bool started_ = false;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint64_t> next_;  // this step's hashes, reused
  std::vector<std::uint8_t> small_;  // the down-scaled source, when the sizes differ
  std::vector<std::uint8_t> marks_;  // per tile: touched by this step's damage
  std::vector<int> changed_;         // this step's changed tile indices, row-major
  JpegEncoder jpeg_;                 // owns the reused output buffer
  int tileThreads_;
  std::unique_ptr<TilePool> pool_;  // made on first use
};

}  // namespace orbivane::codec
