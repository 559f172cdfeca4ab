// Helpers of the encoder tests: a test picture and a log that keeps its lines.
#pragma once

#include "base/bytes.hpp"
#include "video/mf/encoder.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace orbivane::video::mf::testutil {

// A BGRA picture with a bright square at column x on a grey gradient.
inline base::Bytes picture(int w, int h, int x, int stride = 0) {
  if (stride == 0) stride = w * 4;
  base::Bytes b(static_cast<std::size_t>(stride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w; ++i) {
      std::uint8_t* p = &b[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(i) * 4];
      const bool in = i >= x && i < x + 32 && y >= 16 && y < 48;
      p[0] = in ? 240 : static_cast<std::uint8_t>(i * 255 / w);
      p[1] = in ? 60 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = in ? 30 : 128;
      p[3] = 255;
    }
  return b;
}

struct Log {
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
  bool has(const std::string& s) const { return std::ranges::find(lines, s) != lines.end(); }
};

}  // namespace orbivane::video::mf::testutil
