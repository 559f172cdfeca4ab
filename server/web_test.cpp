// The management page in headless Chromium, driven by Playwright
// (web/test/admin_page.mjs) against a running server; this side makes the
// account and its devices and checks what the unbinding did to the server.
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "wire/wire.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orbivane::testing {
namespace {

namespace fs = std::filesystem;

// Gives s as a JSON string with its quotes and escapes, ready to be pasted into the list built
// below.
std::string jsonText(const std::string& s) { return base::json::serialize(base::json::Value(s)); }

TEST(ServerWeb, ManagementPageListsAndUnbindsTheAccountsDevices) {
  const fs::path dir = ORBIVANE_WEB_TEST_DIR;
  const auto tools = browser_tools(dir);
  ASSERT_TRUE(tools) << tools.error();

  ServerProcess server;
  const TestDevice study = server.make_device("ann@example.com", "pc-1");
  // Bound with study's access token, so both devices belong to one account. The alias carries
  // markup and non-ASCII text, which the expected list holds unchanged.
  const BoundDevice living = server.bind_device(study.access_token, "pc-2", "<i>客厅</i>");
  const TestDevice other = server.make_device("bob@example.com", "pc-1");
  // Only study gets an agent connection, which is why the expected list has it online and living
  // offline.
  WsClient agent;
  ASSERT_EQ(agent.connect(server.port(), "/api/v1/ws/agent", study.token), 101);
  // Takes the first message off the connection, so that the read after the page has run can meet
  // the close.
  ASSERT_EQ(agent.read(10s).got, WsClient::Got::kMessage);  // hello

  const std::string devices =
      "[{\"id\":" + std::to_string(study.id) + ",\"alias\":\"test-pc\",\"code\":" + jsonText(study.code) +
      ",\"online\":true},{\"id\":" + std::to_string(living.id) + ",\"alias\":" + jsonText("<i>客厅</i>") +
      ",\"code\":" + jsonText(living.code) + ",\"online\":false}]";
  TempDir home;
  // getenv gives a null pointer when the variable is unset; the child process then gets an empty
  // string instead.
  const char* shots = std::getenv("ORBIVANE_SCREENSHOTS");
  ChildProcess page({tools->node.string(), (dir / "admin_page.mjs").string()},
                    {{"HOME", home.path().string()},
                     {"ORBIVANE_BASE_URL", server.base_url()},
                     {"ORBIVANE_EMAIL", "ann@example.com"},
                     {"ORBIVANE_PASSWORD", "secret-pass"},
                     {"ORBIVANE_DEVICES", devices},
                     {"ORBIVANE_UNBIND_ID", std::to_string(study.id)},
                     {"ORBIVANE_CHROMIUM", tools->chromium.string()},
                     {"ORBIVANE_SCREENSHOTS", shots ? shots : ""}});
  ASSERT_EQ(page.wait(90s), 0) << page.output();

  // The page's unbinding did what `device remove` does.
  EXPECT_EQ(agent.read(5s).got, WsClient::Got::kClosed);
  // The device token is refused, while the access token still lists the account: study's code is
  // gone, living's is there, and the other account keeps its device.
  EXPECT_EQ(server.request("POST", "/api/v1/devices/self/password", study.token).status, 401);
  const auto mine = server.request("GET", "/api/v1/devices", study.access_token);
  EXPECT_EQ(mine.body.find(study.code), std::string::npos) << mine.body;
  EXPECT_NE(mine.body.find(living.code), std::string::npos) << mine.body;
  EXPECT_NE(server.request("GET", "/api/v1/devices", other.access_token).body.find(other.code),
            std::string::npos);
}

}  // namespace
}  // namespace orbivane::testing
