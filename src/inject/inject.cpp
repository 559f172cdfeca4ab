#include "inject/inject.hpp"

#include <algorithm>
#include <cstdint>

namespace orbivane::inject {

std::pair<int, int> normalize(int x, int y, int screenW, int screenH) {
  if (screenW <= 1 || screenH <= 1) return {0, 0};
  // 64-bit: a coordinate times 65536 overflows int. Rounded up, so that the system's
  // rounding down lands on the pixel itself rather than the one before it.
  const auto scale = [](int v, int side) {
    if (v <= 0) return 0;
    const std::int64_t n = (std::int64_t{v} * 65536 + side - 1) / side;
    return static_cast<int>(std::min<std::int64_t>(n, 65535));
  };
  return {scale(x, screenW), scale(y, screenH)};
}

}  // namespace orbivane::inject
