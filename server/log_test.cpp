/*
 * Compares whole access lines for plain, blank, quoted, control-byte and empty paths, and bounds
 * the length for a long one.
 */
#include "server/log.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

using namespace std::chrono_literals;

TEST(AccessLog, OneLineOfKeysAndValuesQuotedWhereNeeded) {
  struct Case {
    std::string_view path;
    std::string want;
  } cases[] = {
      {"/healthz", "path=/healthz "},
      {"/a b", R"(path="/a b" )"},
      {"/x=\"y\"\\", R"(path="/x=\x22y\x22\x5c" )"},
      {"/\n\x01\xff", R"(path="/\x0a\x01\xff" )"},
      {"", R"(path="" )"},
  };
  for (const auto& c : cases) {
    // 1500us must come out as 1.500, in milliseconds with three decimals.
    const std::string line = AccessLine(Access{"GET", c.path, 200, 1500us, "127.0.0.1", 12, 345});
    EXPECT_EQ(line, "access method=GET " + c.want +
                        "status=200 duration_ms=1.500 remote=127.0.0.1 bytes_in=12 bytes_out=345");
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  const std::string long_path = "/" + std::string(1000, 'p');
  // The path has 1001 bytes; cut to 256, it leaves 143 for everything else under this limit.
  EXPECT_LT(AccessLine(Access{"GET", long_path, 404, 0s, "::1", 0, 0}).size(), 400u);
}

}  // namespace
}  // namespace orbivane::server
