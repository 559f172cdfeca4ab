/*
 * Runs the whole report against a live server process and checks only the connectivity section.
 * Proxy variables are cleared first so that the request goes straight to the local server.
 */
#include "diag/diag.hpp"

#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/server_process.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace orbivane::diag {
namespace {

// The reference server's health endpoint answers the report's check.
TEST(DiagServerTest, HealthCheckAgainstTheServer) {
  testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.unset(name);
  }
  env.unset("DISPLAY");
  env.set("ORBIVANE_STUN_FALLBACK", "stun:127.0.0.1:9");  // nothing answers: no public server is asked
  testing::TempDir dir;
  testing::ServerProcess server;

  testing::MemoryWriter out;
  // The added slash makes the URL stripping part of the test.
  Report(out, server.base_url() + "/", dir.path() / "agent.json", "", {});

  const std::string text = out.text();
  // The label has 4 characters and is padded to 22, which leaves 18 spaces; the format adds one
  // more.
  const std::string pad(18, ' ');
  EXPECT_TRUE(std::regex_search(text, std::regex("\n\\[5/6\\] 服务端连通性\n  \\[OK\\]   健康检查" + pad +
                                                 " HTTP 200，耗时 [0-9.hms]+\n\n\\[6/6\\] 结论\n")))
      << text;
}

}  // namespace
}  // namespace orbivane::diag
