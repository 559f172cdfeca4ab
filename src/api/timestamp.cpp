/*
 * Converts between RFC 3339 text and a Timestamp, which holds UTC seconds, nanoseconds and the
 * offset of the text. ParseRFC3339() checks the fixed layout first, then fraction and zone, then
 * the ranges, and only then computes. String() reverses this by adding the offset back, and the
 * JSON functions go through these two.
 */
#include "api/timestamp.hpp"

#include "base/text.hpp"

#include <fmt/core.h>

#include <chrono>
#include <limits>

namespace orbivane::api {

namespace {

// n decimal digits at pos.
bool number(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Lets callers pass a position without checking the length first.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

base::Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::fail(fmt::format("parsing time {}: {}", base::quote(text), why));
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // More than 19 characters are required because index 19 must hold the point or the zone. The &&
  // chain keeps each index behind that check.
  const bool shape = number(text, 0, 4, y) && text.size() > 19 && text[4] == '-' && number(text, 5, 2, mo) &&
                     text[7] == '-' && number(text, 8, 2, d) && text[10] == 'T' && number(text, 11, 2, h) &&
                     text[13] == ':' && number(text, 14, 2, mi) && text[16] == ':' && number(text, 17, 2, s);
  if (!shape) return bad("not an RFC 3339 time");

  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (text[i] == '.') {
    const std::size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past nanoseconds are dropped.
      if (i - start < 9) nanos = nanos * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start) return bad("no digits after the decimal point");
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight zeros, 500000000. With nine
    // or more digits the loop does nothing.
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }

  const std::string_view zone = text.substr(i);
  int offset = 0;
  if (zone != "Z") {
    int zh = 0, zm = 0;
    // The exact size also refuses anything after the zone, and an empty zone.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !number(zone, 1, 2, zh) || zone[3] != ':' ||
        !number(zone, 4, 2, zm)) {
      return bad("not an RFC 3339 time zone");
    }
    if (zh > 23 || zm > 59) return bad("time zone offset out of range");
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800.
    offset = (zh * 60 + zm) * 60 * (zone[0] == '-' ? -1 : 1);
  }

  if (mo < 1 || mo > 12) return bad("month out of range");
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // Knows month lengths and leap years: 2024-02-29 passes, 2026-02-29 does not.
  if (!date.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  // A leap second, written as 60, is refused too.
  if (s > 59) return bad("second out of range");

  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  Timestamp t;
  // The offset is subtracted to reach UTC: 12:00 at +08:00 is 43200 - 28800, 04:00 UTC.
  t.Unix = days * 86400 + h * 3600 + mi * 60 + s - offset;
  t.Nanos = nanos;
  t.Offset = offset;
  return t;
}

std::string Timestamp::String() const {
  const std::int64_t local = Unix + Offset;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Division rounds toward zero, so times before 1970 need a step down: -1 gives day 0 and -1 s,
  // corrected to day -1 and 86399 s, 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (Nanos != 0) {
    // Nine digits keep the leading zeros: 1000 becomes "000001000", then "000001". As Nanos is not
    // 0, the loop stops at a digit.
    std::string frac = fmt::format("{:09}", Nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // A text that said "+00:00" is therefore written back with "Z".
  if (Offset == 0) {
    out += 'Z';
  } else {
    const int mins = (Offset < 0 ? -Offset : Offset) / 60;
    out += fmt::format("{}{:02}:{:02}", Offset < 0 ? '-' : '+', mins / 60, mins % 60);
  }
  return out;
}

base::WallTime Timestamp::Wall() const {
  using base::WallTime;
  using Ticks = WallTime::duration;
  // One second below the clock's limit, so that adding Nanos cannot overflow. With nanosecond
  // ticks the clock ends at 9223372036 s and this is 9223372035.
  constexpr std::int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Ticks(std::numeric_limits<Ticks::rep>::max()))
          .count() -
      1;
  if (Unix > kMaxSeconds) return WallTime::max();
  if (Unix < -kMaxSeconds) return WallTime::min();
  return WallTime(
      std::chrono::duration_cast<Ticks>(std::chrono::seconds(Unix) + std::chrono::nanoseconds(Nanos)));
}

base::json::Value to_json(const Timestamp& t) { return base::json::Value(t.String()); }

base::Result<void> from_json(const base::json::Value& v, Timestamp& out) {
  if (v.is_null()) return {};
  const std::string* s = v.as_string();
  if (s == nullptr)
    return base::fail(fmt::format("json: cannot unmarshal {} into a time stamp", v.kind_name()));
  auto t = ParseRFC3339(*s);
  if (!t) return base::fail(t.error());
  // Assigned only after a successful parse, so an error leaves out untouched.
  out = *t;
  return {};
}

}  // namespace orbivane::api
