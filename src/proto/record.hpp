// Recording on the host (type 19): the controller's request and the host's answer.
// Built with encodeJSONFrame(TypeRecord, state).
#pragma once

#include "proto/proto.hpp"

namespace orbivane::proto {

struct RecordState {
  bool On = false;
  std::string Path;  // omitted when empty

  friend bool operator==(const RecordState&, const RecordState&) = default;
};
constexpr auto json_fields(std::type_identity<RecordState>) {
  using namespace base::json;
  return std::tuple{field("on", &RecordState::On), field("path", &RecordState::Path, kOmitEmpty)};
}

base::Result<RecordState> DecodeRecord(std::span<const std::uint8_t> frame);

}  // namespace orbivane::proto
