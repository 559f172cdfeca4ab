/*
 * Checks Timestamp against fixed instants worked out in advance: parsing and writing, refusal of
 * malformed text, conversion to the system clock, and use as a JSON field. The cases sit in
 * tables, and the failing text is named in the output.
 */
#include "api/timestamp.hpp"

#include "api/api.hpp"

#include <gtest/gtest.h>

namespace orbivane::api {
namespace {

TEST(Timestamp, ParsesAndWritesRFC3339) {
  struct Case {
    std::string text;
    Timestamp want;
    std::string written;  // String() of it
  };
  // The numbers show the sign of the offset: noon at +08:00 is 28800 s less than noon UTC, noon at
  // -05:30 is 19800 s more. The ten-digit fraction loses its last digit, so its written form
  // differs from the input.
  const Case cases[] = {
      {"2026-03-01T12:00:00Z", {1772366400, 0, 0}, "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00+08:00", {1772337600, 0, 28800}, "2026-03-01T12:00:00+08:00"},
      {"2026-03-01T12:00:00.5-05:30", {1772366400 + 19800, 500000000, -19800}, "2026-03-01T12:00:00.5-05:30"},
      {"2026-03-01T12:00:00.1234567891Z", {1772366400, 123456789, 0}, "2026-03-01T12:00:00.123456789Z"},
      {"1969-12-31T23:59:59Z", {-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {"2024-02-29T00:00:00Z", {1709164800, 0, 0}, "2024-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", {}, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", {253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    // Stops here on failure, because the lines below dereference t.
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
    EXPECT_EQ(t->String(), c.written);
  }
}

TEST(Timestamp, RefusesWhatIsNotRFC3339) {
  // Among them are lower-case separators, a point without digits, a zone without its colon, a
  // trailing character, and a sign where a year digit belongs.
  for (const char* text :
       {"", "2026-03-01", "2026-03-01 12:00:00Z", "2026-03-01t12:00:00Z", "2026-03-01T12:00:00",
        "2026-03-01T12:00:00z", "2026-03-01T12:00:00.Z", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-00-01T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T12:60:00Z", "2026-03-01T12:00:60Z",
        "2026-03-01T12:00:00+24:00", "2026-03-01T12:00:00+0800", "2026-03-01T12:00:00+08:00x",
        "+026-03-01T12:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

TEST(Timestamp, WallClampsToTheSystemClock) {
  const Timestamp t{1772366400, 5, 3600};
  // The offset of 3600 must not move the result, as Unix is already UTC.
  EXPECT_EQ(t.Wall(), base::WallTime(std::chrono::seconds(1772366400)) + std::chrono::nanoseconds(5));
  EXPECT_EQ((Timestamp{253402300799, 0, 0}).Wall(), base::WallTime::max());
  EXPECT_EQ(Timestamp{}.Wall(), base::WallTime::min());
}

TEST(Timestamp, JSON) {
  struct Case {
    std::string json;
    std::optional<Timestamp> want;  // nullopt: fails
  };
  const Case cases[] = {
      {R"({"expires_at":"2026-03-01T12:00:00Z"})", Timestamp{1772366400, 0, 0}},
      {R"({"expires_at":null})", Timestamp{}},
      {R"({})", Timestamp{}},
      {R"({"expires_at":1772366400})", std::nullopt},
      {R"({"expires_at":"tomorrow"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = base::json::unmarshal<DeviceToken>(c.json);
    // Also guards *c.want below, which must not be read for a case that should fail.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(r->ExpiresAt, *c.want);
      // A second trip through JSON has to give an equal token, the unset time included.
      EXPECT_EQ(base::json::unmarshal<DeviceToken>(base::json::marshal(*r)), *r);
    }
  }
}

}  // namespace
}  // namespace orbivane::api
