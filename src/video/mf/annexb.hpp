// H.264 byte streams in Annex B form (NAL units behind 00 00 01 or 00 00 00 01 start
// codes): normalising encoder output, finding NAL types, and taking out the SPS/PPS.
// Pure functions on bytes; safe on any input.
#pragma once

#include "base/bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace orbivane::video::mf {

// Turns one encoder output sample into Annex B. Empty stays empty; data that already
// begins with a start code comes back unchanged; data whose first 4 bytes are a plausible
// big-endian length (non-zero, within the data) is read as length-prefixed NAL units, each
// emitted behind 00 00 00 01, stopping at a zero length, at a length past the end or when
// fewer than 4 bytes remain; anything else gets one 00 00 00 01 in front.
base::Bytes toAnnexB(std::span<const std::uint8_t> data);

// True when some NAL unit in annexB has the given type (the header's low five bits).
bool hasNALType(std::span<const std::uint8_t> annexB, int type);

// The first SPS (type 7) and the first PPS (type 8) of annexB, each behind 00 00 00 01,
// in the order they appear; nothing unless both are there.
std::optional<base::Bytes> parameterSets(std::span<const std::uint8_t> annexB);

// An access unit is a keyframe when it holds an IDR slice (type 5) or an SPS (type 7).
bool isKeyframe(std::span<const std::uint8_t> annexB);

}  // namespace orbivane::video::mf
