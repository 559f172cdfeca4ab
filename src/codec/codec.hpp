// The tile codec: cuts the (optionally down-scaled) screen into 64×64 tiles, hashes
// each, and JPEG-encodes only the tiles that changed since the last step, or the
// whole picture when too much changed or a keyframe is due.
#pragma once

#include "base/error.hpp"
#include "codec/frame.hpp"
#include "codec/jpeg.hpp"

#include <cstdint>
#include <optional>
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

// Per-session encoder state; used by one thread at a time.
class Encoder {
 public:
  // Set up for width×height sources. Quality 60 and threshold 0.35 are what the
  // session and the self-test use.
  Encoder(int quality, double fullThreshold, int width, int height);

  // One source picture (B,G,R,X, rows `stride` bytes apart) → a full frame, a tile
  // frame, or nothing when no tile changed. Errors come only from the JPEG encoder.
  base::Result<std::optional<Frame>> Encode(const std::uint8_t* pixels, int width, int height, int stride);

  void ForceKeyframe() { started_ = false; }
  void SetQuality(int q);
  int Quality() const { return quality_; }
  void SetMaxSize(int maxW, int maxH);
  std::pair<int, int> TargetSize() const { return {outW_, outH_}; }

 private:
  void resize(int w, int h);
  base::Result<Frame> encodeFull(const std::uint8_t* pixels, int stride);
  base::Result<base::Bytes> encodeRegion(const std::uint8_t* pixels, int stride, int x, int y, int w, int h);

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
  JpegEncoder jpeg_;                 // owns the reused output buffer
};

}  // namespace orbivane::codec
