// The application core against the reference server: login and bind, the errors a
// user sees, the temporary password, the agent's status, logout.
#include "app/app.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/server_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace orbivane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using orbivane::testing::ServerProcess;

class AppServer : public ::testing::Test {
 protected:
  AppServer() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
  }

  std::unique_ptr<App> makeApp(const std::string& server) {
    config cfg;
    cfg.Server = server;
    auto logger = std::make_shared<logging::Logger>(log_, "[Orbivane] ");
    auto path = configPath();  // makes the folder, as at start
    EXPECT_TRUE(path);
    EXPECT_EQ(*path, home_.config() / "Orbivane" / "agent.json");
    return std::make_unique<App>(cfg, *path, logger, log_, "", false);
  }

  // Polls the state until pred holds or a few seconds pass.
  template <class Pred>
  static State waitState(App& app, Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    State s = app.GetState();
    while (!pred(s) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      s = app.GetState();
    }
    return s;
  }

  orbivane::testing::TempHome home_;
  std::shared_ptr<orbivane::testing::MemoryWriter> log_ = std::make_shared<orbivane::testing::MemoryWriter>();
};

TEST_F(AppServer, LoginErrorsAreTheUsersWords) {
  ServerProcess server({"-device-limit", "1"});
  server.add_user("a@example.com", "right-pass");
  server.make_device("a@example.com", "other-device", "right-pass");  // the plan's one device
  auto app = makeApp(server.base_url());

  struct Case {
    std::string email, password;
    std::string want;
  };
  const Case cases[] = {
      {"  ", "x", "邮箱和密码不能为空"},
      {"a@example.com", "", "邮箱和密码不能为空"},
      {"a@example.com", "wrong-pass", "登录失败：邮箱或密码不正确"},
      {" a@example.com ", "right-pass", "绑定设备失败：设备数量已达套餐上限，请先在管理台解绑旧设备"},
  };
  for (const Case& c : cases) {
    auto [state, r] = app->Login("", c.email, c.password);
    ASSERT_FALSE(r) << c.email;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(state.Bound);
  }
  auto unreachable = makeApp("http://127.0.0.1:1");
  auto r = unreachable->loginWith("a@example.com", "right-pass", "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("登录失败：连不上服务端 http://127.0.0.1:1："));
  EXPECT_EQ(app->RefreshPassword().error().text(), "尚未登录");
}

TEST_F(AppServer, LoginBindsGoesOnlineAndLogoutForgets) {
  ServerProcess server;
  server.add_user("me@example.com", "my-pass-1");
  auto app = makeApp(server.base_url());
  std::vector<State> events;
  std::mutex mu;
  app->start({.OnState = [&](const State& s) {
               std::lock_guard lock(mu);
               events.push_back(s);
             }},
             base::Context::background());

  auto [state, r] = app->Login(server.base_url() + "//", "me@example.com", "my-pass-1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(state.Bound);
  EXPECT_EQ(state.Email, "me@example.com");
  EXPECT_EQ(state.Server, server.base_url());
  EXPECT_THAT(log_->text(), HasSubstr("已绑定设备 #"));

  // The file holds the binding, with the token sealed.
  const std::string file = orbivane::testing::read_text(home_.config() / "Orbivane" / "agent.json");
  EXPECT_THAT(file, HasSubstr(R"("device_token": "sealed:v1:)"));
  EXPECT_THAT(file, HasSubstr(R"("email": "me@example.com")"));
  auto saved = loadConfig(home_.config() / "Orbivane" / "agent.json");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->DeviceToken.empty());
  EXPECT_GT(saved->DeviceID, 0);

  // The agent comes online, the code arrives, a password is made.
  State online = waitState(*app, [](const State& s) { return !s.DeviceCode.empty() && !s.TempPassword.empty(); });
  EXPECT_EQ(online.SessionState, "online");
  EXPECT_EQ(online.DeviceCode.size(), 9u);
  EXPECT_THAT(online.Status, StartsWith("online — "));
  EXPECT_THAT(app->trayStatus(), HasSubstr("\n设备码 " + online.DeviceCode));
  auto fresh = app->RefreshPassword();
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_NE(*fresh, online.TempPassword);
  EXPECT_EQ(app->GetState().TempPassword, *fresh);
  EXPECT_TRUE(server.resolve(online.DeviceCode, *fresh).agent_notified);

  EXPECT_TRUE(app->Logout());
  const State out = app->GetState();
  EXPECT_FALSE(out.Bound);
  EXPECT_EQ(out.SessionState, "offline");
  EXPECT_EQ(out.Status, "已退出登录");
  EXPECT_TRUE(out.DeviceCode.empty());
  EXPECT_TRUE(out.TempPassword.empty());
  EXPECT_FALSE(std::filesystem::exists(home_.config() / "Orbivane" / "agent.json"));
  // No agent is online for the device any more (no session would be served), and its
  // late reports change nothing.
  // (The server notices the closed control channel a moment later.)
  bool notified = true;
  for (int i = 0; i < 100 && notified; ++i) {
    notified = server.resolve(online.DeviceCode, *fresh).agent_notified;
    if (notified) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(notified);
  EXPECT_EQ(app->GetState().Status, "已退出登录");
  std::lock_guard lock(mu);
  EXPECT_FALSE(events.empty());
}

TEST(HumanErr, TranslatesServerCodes) {
  auto apiError = [](std::string code, std::string message) {
    return base::Error("x").with_payload(api::APIError{403, std::move(code), std::move(message)});
  };
  EXPECT_EQ(App::humanErr(apiError("email_not_verified", "m")), "邮箱未验证");
  EXPECT_EQ(App::humanErr(apiError("invalid_credentials", "m")), "邮箱或密码不正确");
  EXPECT_EQ(App::humanErr(apiError("device_limit", "m")), "设备数量已达套餐上限，请先在管理台解绑旧设备");
  EXPECT_EQ(App::humanErr(apiError("rate_limited", "太频繁了")), "太频繁了");
  EXPECT_EQ(App::humanErr(apiError("other", "")), "x");
  EXPECT_EQ(App::humanErr(base::Error("plain")), "plain");
}

}  // namespace
}  // namespace orbivane::app
