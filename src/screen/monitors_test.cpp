/*
 * Checks how PrimaryIndex picks from a monitor list: the first entry flagged primary, the first
 * entry when none is flagged, and -1 for an empty list.
 */
#include "screen/capture.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace orbivane::screen {
namespace {

TEST(Monitors, PrimaryIndexIsTheFirstPrimaryElseTheFirst) {
  const auto list = [](std::initializer_list<bool> primaries) {
    std::vector<Monitor> out;
    for (bool p : primaries) {
      Monitor m;
      // Taken before the push, so Index equals the position.
      m.Index = static_cast<int>(out.size());
      m.Primary = p;
      out.push_back(m);
    }
    return out;
  };
  EXPECT_EQ(PrimaryIndex(list({false, true})), 1);
  EXPECT_EQ(PrimaryIndex(list({false, true, true})), 1);
  EXPECT_EQ(PrimaryIndex(list({false, false})), 0);
  EXPECT_EQ(PrimaryIndex(list({})), -1);
}

}  // namespace
}  // namespace orbivane::screen
