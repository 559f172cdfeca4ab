#include "inject/inject.hpp"

#include <algorithm>
#include <cstdint>

namespace orbivane::inject {

std::pair<int, int> normalize(int x, int y, int screenW, int screenH) {
  if (screenW <= 1 || screenH <= 1) return {0, 0};
  // 64-bit: a coordinate times 65535 overflows int.
  const auto scale = [](int v, int side) {
    const std::int64_t n = std::int64_t{v} * 65535 / (side - 1);
    return static_cast<int>(std::clamp<std::int64_t>(n, 0, 65535));
  };
  return {scale(x, screenW), scale(y, screenH)};
}

}  // namespace orbivane::inject
