/*
 * Unwraps the JSON body to its flag; a body without the member gives false.
 */
#include "proto/privacy.hpp"

namespace orbivane::proto {

base::Result<bool> DecodePrivacy(std::span<const std::uint8_t> frame) {
  PrivacyState s;
  if (auto r = decodeJSONFrame(frame, TypePrivacy, s); !r) return base::fail(r.error());
  return s.On;
}

}  // namespace orbivane::proto
