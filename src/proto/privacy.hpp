// Privacy screen (type 18): a request from the controller, or the host's notice that
// its local user dismissed the screen. Built with encodeJSONFrame(TypePrivacy, state).
#pragma once

#include "proto/proto.hpp"

namespace orbivane::proto {

struct PrivacyState {
  bool On = false;

  friend bool operator==(const PrivacyState&, const PrivacyState&) = default;
};
constexpr auto json_fields(std::type_identity<PrivacyState>) {
  return std::tuple{base::json::field("on", &PrivacyState::On)};
}

base::Result<bool> DecodePrivacy(std::span<const std::uint8_t> frame);

}  // namespace orbivane::proto
