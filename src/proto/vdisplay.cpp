/*
 * Turns a TypeVDisplay frame into a VDisplayState, or returns decodeJSONFrame's error with nothing
 * added.
 */
#include "proto/vdisplay.hpp"

namespace orbivane::proto {

base::Result<VDisplayState> DecodeVDisplay(std::span<const std::uint8_t> frame) {
  VDisplayState s;
  if (auto r = decodeJSONFrame(frame, TypeVDisplay, s); !r) return base::fail(r.error());
  return s;
}

}  // namespace orbivane::proto
