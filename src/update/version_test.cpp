/*
 * Checks version order, number limits, decoding of the server's answer and the key order of the
 * encoded UpdateInfo.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orbivane::update {
namespace {

// Absent parts are zero, so "2" reads as 2.0.0 and "" as 0.0.0. Suffixes and a fourth part are
// ignored, which makes 1.13.0-beta equal to 1.13.0.
TEST(Version, ComparedWithTheRunningOne) {
  const struct {
    std::string_view version;
    int want;
  } cases[] = {
      {"v1.14", 1},  {"1.13.0-beta", 0}, {"1.13", 0}, {"1.9.9", -1},   {"2", 1},      {" 1.13.1 ", 1},
      {"1.13.0", 0}, {"", -1},           {"x", -1},   {"1.13.0.9", 0}, {"V1.14", -1},  // only a lower-case v
                                                                                       // is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersion(c.version, "1.13.0"), c.want) << c.version;
  EXPECT_EQ(kCurrent, "1.13.0");
}

TEST(Version, PartsAreBoundedAndStopAtTheFirstOtherCharacter) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string huge(40, '9');
  EXPECT_EQ(splitVer(huge + "." + huge + "." + huge), (std::array{kMax, kMax, kMax}));
  // The first part is the largest 64-bit value and the second is one more; both give the maximum,
  // and the third part is still read.
  EXPECT_EQ(splitVer("18446744073709551615.18446744073709551616.1"),
            (std::array{kMax, kMax, std::uint64_t{1}}));
  EXPECT_EQ(splitVer("1.2.3.4"), (std::array<std::uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(splitVer("1..7rc"), (std::array<std::uint64_t, 3>{1, 0, 7}));
  // Just one v is dropped; the second stops the digits at once.
  EXPECT_EQ(splitVer("vv1"), (std::array<std::uint64_t, 3>{0, 0, 0}));
  EXPECT_EQ(compareVersion(huge, "1.0.0"), 1);
}

TEST(Version, LatestAnswerDecoding) {
  // The unknown key must not make decoding fail, so a server may add fields.
  auto ok = DecodeLatest(R"({"version":"1.14.0","url":"https://h/o","notes":"修复","extra":1})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (Latest{"1.14.0", "https://h/o", "修复"}));
  for (std::string_view bad : {"", "null", "[]", "\"1.14\"", R"({"version":14})", "{", "<html>"}) {
    EXPECT_FALSE(DecodeLatest(bad)) << bad;
  }
}

TEST(Version, UpdateInfoKeysInOrder) {
  EXPECT_EQ(base::json::marshal(UpdateInfo{true, "1.14.0", "u", "n"}),
            R"({"has_update":true,"latest":"1.14.0","url":"u","notes":"n"})");
}

}  // namespace
}  // namespace orbivane::update
