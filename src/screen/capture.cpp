/*
 * Chooses a monitor by its place in the span, not its Index field: of flags no, yes, yes it
 * returns 1.
 */
#include "screen/capture.hpp"

#include <algorithm>

namespace orbivane::screen {

int PrimaryIndex(std::span<const Monitor> monitors) {
  if (monitors.empty()) return -1;
  const auto it = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.Primary; });
  return it == monitors.end() ? 0 : static_cast<int>(it - monitors.begin());
}

}  // namespace orbivane::screen
