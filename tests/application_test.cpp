// The application as a user meets it: the real program serving its page to a browser
// (-ui-listen), the real reference server behind it, and a headless host to connect to.
// Playwright (frontend/test/program.mjs) drives the page; this side checks what the
// page's actions did at the server.
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/xorg_dummy.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace orbivane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Variables that give a child program a home of its own.
std::vector<std::pair<std::string, std::string>> homeOf(const fs::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_STATE_HOME", (home / ".local/state").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()}};
}

TEST(Application, ThePageLogsInCopiesRenamesAndConnects) {
  const fs::path dir = ORBIVANE_FRONTEND_TEST_DIR;
  const auto tools = browser_tools(dir);
  ASSERT_TRUE(tools) << tools.error();
  ASSERT_FALSE(on_path("xclip").empty()) << "xclip is not installed (scripts/install-deps)";

  TempHome home;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home.env().unset(name);
  XvfbDisplay mine(XvfbDisplay::Options{.width = 1280, .height = 1024});
  // The host's screen has virtual outputs, so the page's virtual-screen buttons work.
  ASSERT_EQ(XorgDummyDisplay::unavailable(), "");
  XorgDummyDisplay theirs(XorgDummyDisplay::Options{.width = 800, .height = 600});
  ServerProcess server;
  server.add_user("me@example.com", "my-pass-1");
  server.add_user("host@example.com", "host-pass-1");

  // The machine to help: a headless host with a home of its own.
  TempDir hostHome;
  auto hostEnv = homeOf(hostHome.path());
  hostEnv.emplace_back("DISPLAY", theirs.name());
  ChildProcess host({orbivane_binary().string(), "-headless", "-server", server.base_url(), "-email",
                     "host@example.com", "-password", "host-pass-1", "-no-log"},
                    hostEnv);
  ASSERT_TRUE(host.wait_for_output("临时密码 ")) << host.output();
  ASSERT_TRUE(host.wait_for_output("\n", 5s));
  const auto hostLine = host_line(host.output());
  ASSERT_TRUE(hostLine) << host.output();

  // This machine: the application with its page in a browser.
  ChildProcess app({orbivane_binary().string(), "-ui-listen", "127.0.0.1:0", "-server", server.base_url()},
                   {{"DISPLAY", mine.name()}});
  ASSERT_TRUE(app.wait_for_output("界面地址: ")) << app.output();
  ASSERT_TRUE(app.wait_for_output("\n", 5s));
  std::smatch m;
  const std::string appOut = app.output();
  ASSERT_TRUE(std::regex_search(appOut, m, std::regex("界面地址: (http://127\\.0\\.0\\.1:[0-9]+/#[0-9a-f]{64})\n")))
      << appOut;
  const std::string url = m[1];

  ChildProcess page({tools->node.string(), (dir / "program.mjs").string()},
                    {{"ORBIVANE_PAGE_URL", url},
                     {"ORBIVANE_SERVER", server.base_url()},
                     {"ORBIVANE_EMAIL", "me@example.com"},
                     {"ORBIVANE_PASSWORD", "my-pass-1"},
                     {"ORBIVANE_HOST_CODE", hostLine->code},
                     {"ORBIVANE_HOST_PASSWORD", hostLine->password},
                     {"ORBIVANE_CHROMIUM", tools->chromium.string()},
                     {"DISPLAY", mine.name()}});
  const int pageExit = page.wait(120s);
  app.wait_for_output("\x01", 200ms);
  ASSERT_EQ(pageExit, 0) << page.output() << "\n--- program:\n" << app.output();

  // The page's rename reached the server.
  const std::string pageOut = page.output();
  ASSERT_TRUE(std::regex_search(pageOut, m, std::regex("STATE ([0-9]{9}) (\\S+)\n"))) << pageOut;
  const ResolvedSession s = server.resolve(m[1], m[2]);
  const auto* alias = s.json.find("device")->find("alias");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(*alias->as_string(), "书房电脑");
  // The key of the page never reached the log.
  const auto logs = home.state() / "Orbivane" / "logs";
  for (const auto& e : fs::directory_iterator(logs))
    EXPECT_EQ(read_text(e.path()).find(url.substr(url.find('#') + 1)), std::string::npos);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << app.output();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
}

}  // namespace
}  // namespace orbivane::testing
