// Time stamps as the server writes them: RFC 3339 text such as
// "2026-03-01T12:00:00.5+08:00".
#pragma once

#include "base/clock.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orbivane::api {

struct Timestamp {
  // Seconds since 1970-01-01 UTC; the default is the unset time, 0001-01-01T00:00:00Z.
  std::int64_t Unix = -62135596800;
  std::int32_t Nanos = 0;   // 0 to 999,999,999
  std::int32_t Offset = 0;  // the zone of the text, seconds east of UTC

  bool IsZero() const { return *this == Timestamp{}; }
  // RFC 3339 with the fraction's trailing zeros left out and "Z" for UTC.
  std::string String() const;
  // The same instant on the system clock, clamped to what that clock can hold.
  base::WallTime Wall() const;

  // Equal when the texts are equal: the same instant written in another zone differs.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Strict RFC 3339: YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or ±HH:MM.
base::Result<Timestamp> ParseRFC3339(std::string_view text);

// JSON: a string in RFC 3339; null leaves the value as it is.
base::json::Value to_json(const Timestamp& t);
base::Result<void> from_json(const base::json::Value& v, Timestamp& out);

}  // namespace orbivane::api
