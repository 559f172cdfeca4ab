// Virtual displays (type 20): the controller asks to add or remove one, the host
// reports what is attached. Built with encodeJSONFrame(TypeVDisplay, state).
#pragma once

#include "proto/proto.hpp"

#include <vector>

namespace orbivane::proto {

inline constexpr std::string_view VDisplayAdd = "add";
inline constexpr std::string_view VDisplayRemove = "remove";

struct VDisplayState {
  std::string Op;  // VDisplayAdd or VDisplayRemove in requests, empty in reports; always written
  int Count = 0;   // attached virtual displays
  int Total = 0;   // virtual displays the driver knows
  std::string Err;
  std::vector<std::string> Names;  // of the attached ones

  friend bool operator==(const VDisplayState&, const VDisplayState&) = default;
};
constexpr auto json_fields(std::type_identity<VDisplayState>) {
  using namespace base::json;
  return std::tuple{field("op", &VDisplayState::Op), field("count", &VDisplayState::Count, kOmitEmpty),
                    field("total", &VDisplayState::Total, kOmitEmpty),
                    field("err", &VDisplayState::Err, kOmitEmpty),
                    field("names", &VDisplayState::Names, kOmitEmpty)};
}

base::Result<VDisplayState> DecodeVDisplay(std::span<const std::uint8_t> frame);

}  // namespace orbivane::proto
