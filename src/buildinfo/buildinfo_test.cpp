/*
 * Matches the whole version line against a pattern that fixes the version number, amd64 and g++,
 * so a version change has to be made here too.
 */
#include "buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace orbivane::buildinfo {
namespace {

TEST(BuildInfo, VersionLineNamesVersionCommitTimePlatformAndCompiler) {
  const std::string line = VersionLine();
#ifdef _WIN32
#define ORBIVANE_PLATFORM_TEXT "windows/amd64"
#else
#define ORBIVANE_PLATFORM_TEXT "linux/amd64"
#endif
  // `[.-]` takes both "12.2.0" and "12-posix".
  static const std::regex shape(
      R"(1\.13\.0 \(commit [0-9a-f]{7}, built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ, )" ORBIVANE_PLATFORM_TEXT
      R"(, g\+\+ \d+[.-][^)]*\))");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace
}  // namespace orbivane::buildinfo
