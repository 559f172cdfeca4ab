// One step of the tile codec: the whole picture as one JPEG, or the changed 64×64
// tiles, each its own JPEG.
#pragma once

#include "base/bytes.hpp"

#include <cstddef>
#include <vector>

namespace orbivane::codec {

struct Tile {
  int X = 0, Y = 0;  // top-left corner in output pixels, multiples of 64
  int W = 0, H = 0;  // 64, or what is left in the last column or row
  base::Bytes JPEG;  // a baseline JPEG of exactly W×H pixels
};

struct Frame {
  int W = 0, H = 0;         // output picture size
  bool Full = false;        // JPEG holds the whole picture; Tiles is empty
  base::Bytes JPEG;         // full frames only
  std::vector<Tile> Tiles;  // changed tiles, row-major
  double DirtyRatio = 0;    // changed tiles / all tiles

  // Encoded size: the whole JPEG plus every tile's.
  std::size_t Bytes() const {
    std::size_t n = JPEG.size();
    for (const Tile& t : Tiles) n += t.JPEG.size();
    return n;
  }
};

}  // namespace orbivane::codec
