/*
 * Turns a TypeRecord frame into a RecordState, or returns decodeJSONFrame's error with nothing
 * added.
 */
#include "proto/record.hpp"

namespace orbivane::proto {

base::Result<RecordState> DecodeRecord(std::span<const std::uint8_t> frame) {
  RecordState s;
  if (auto r = decodeJSONFrame(frame, TypeRecord, s); !r) return base::fail(r.error());
  return s;
}

}  // namespace orbivane::proto
