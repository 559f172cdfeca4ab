// The application core against the reference server: login and bind, the errors a
// user sees, the temporary password, the agent's status, logout.
#include "app/app.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/server_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <thread>

namespace orbivane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using orbivane::testing::ServerProcess;

// Gives each test a temporary home, a log kept in memory and an environment without these proxy
// variables. The App lives in the test body, so it is destroyed before the home and log it uses.
class AppServer : public ::testing::Test {
 protected:
  AppServer() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
  }

  // The server address goes in through the configuration, which is why the tests can pass "" as
  // the server to Login. An empty logDir means there is no log folder, and OpenLogs then fails.
  std::unique_ptr<App> makeApp(const std::string& server, Services services = {}, std::string logDir = "") {
    config cfg;
    cfg.Server = server;
    auto logger = std::make_shared<logging::Logger>(log_, "[Orbivane] ");
    auto path = configPath();  // makes the folder, as at start
    EXPECT_TRUE(path);
    EXPECT_EQ(*path, home_.config() / "Orbivane" / "agent.json");
    return std::make_unique<App>(cfg, *path, logger, log_, std::move(logDir), false, std::move(services));
  }

  std::filesystem::path cfgFile() const { return home_.config() / "Orbivane" / "agent.json"; }

  // Polls the state until pred holds or a few seconds pass.
  template <class Pred>
  static State waitState(App& app, Pred pred) {
    // The last state is returned even when the time runs out, so callers must check the fields
    // they waited for. The steady clock keeps the deadline unaffected by changes to the system
    // time.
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
  // With the only place taken, the correct password gets through login and fails at the bind step,
  // which the last case relies on.
  server.make_device("a@example.com", "other-device", "right-pass");  // the plan's one device
  auto app = makeApp(server.base_url());

  struct Case {
    std::string email, password;
    std::string want;
  };
  // The cases stop at successive steps: blank input, refused login, refused bind. The first and
  // last also show that the email is trimmed: two spaces count as empty, and the padded address
  // still logs in.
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
  // The test relies on nothing listening on loopback port 1. Note the order of arguments:
  // loginWith takes the server last, Login takes it first.
  auto unreachable = makeApp("http://127.0.0.1:1");
  auto r = unreachable->loginWith("a@example.com", "right-pass", "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("登录失败：连不上服务端 http://127.0.0.1:1："));
  EXPECT_EQ(app->RefreshPassword().error().text(), "尚未登录");
}

// Follows one device from login to logout. Login, RefreshPassword and Logout are checked as soon
// as they return, while the device code, the first password and the server's view of the agent
// arrive later and are polled for.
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

  // The extra slashes must be gone from the state: Server is compared with the plain base URL
  // below.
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
  // Loading must undo the sealing as far as giving a token back; on disk only the sealed form is
  // expected.
  auto saved = loadConfig(home_.config() / "Orbivane" / "agent.json");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->DeviceToken.empty());
  EXPECT_GT(saved->DeviceID, 0);

  // The agent comes online, the code arrives, a password is made.
  State online = waitState(*app, [](const State& s) { return !s.DeviceCode.empty() && !s.TempPassword.empty(); });
  // The code and the first password arrive after Login has returned, and the wait above asks for
  // both because the lines below use both. After a timeout these checks are the ones that fail.
  EXPECT_EQ(online.SessionState, "online");
  EXPECT_EQ(online.DeviceCode.size(), 9u);
  EXPECT_THAT(online.Status, StartsWith("online — "));
  EXPECT_THAT(app->trayStatus(), HasSubstr("\n设备码 " + online.DeviceCode));
  auto fresh = app->RefreshPassword();
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_NE(*fresh, online.TempPassword);
  EXPECT_EQ(app->GetState().TempPassword, *fresh);
  // agent_notified shows more than a valid password: the server found this device's agent online
  // and passed the session on to it.
  EXPECT_TRUE(server.resolve(online.DeviceCode, *fresh).agent_notified);

  EXPECT_TRUE(app->Logout());
  // Read without polling, so Logout must have cleared the state and deleted the file by the time
  // it returns.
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
  // Up to 100 tries with 50 ms pauses, about five seconds plus the requests. The old code and
  // password are still expected to resolve; only agent_notified has to turn false.
  for (int i = 0; i < 100 && notified; ++i) {
    notified = server.resolve(online.DeviceCode, *fresh).agent_notified;
    if (notified) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(notified);
  // Checked again after the wait, so a report from the stopped agent that overwrote the status
  // would show here.
  EXPECT_EQ(app->GetState().Status, "已退出登录");
  std::lock_guard lock(mu);
  EXPECT_FALSE(events.empty());
}

// What the page's buttons reach besides the server: clipboard, opener, autostart, report.
struct FakeDesk {
  std::mutex mu;
  std::vector<std::string> clipboard, opened;
  bool autostart = false;
  std::vector<std::string> installed;

  // The callbacks capture this, so the FakeDesk has to outlive the App that holds them; the tests
  // declare the desk before the app. The lock in each callback lets them be called from any
  // thread.
  Services services() {
    Services s;
    s.SetClipboard = [this](std::string_view t) -> base::Result<void> {
      std::lock_guard lock(mu);
      // The view is copied into a string, as the text behind it may not outlast the call.
      clipboard.emplace_back(t);
      return {};
    };
    s.Open = [this](std::string_view t) -> base::Result<void> {
      std::lock_guard lock(mu);
      opened.emplace_back(t);
      return {};
    };
    s.AutostartStatus = [this]() -> base::Result<std::pair<bool, std::string>> {
      std::lock_guard lock(mu);
      return std::pair{autostart, std::string(autostart ? "/opt/orbivane -tray -silent" : "")};
    };
    s.AutostartInstall = [this](const std::filesystem::path& exe, const std::vector<std::string>& args) -> base::Result<void> {
      std::lock_guard lock(mu);
      autostart = true;
      // The program and its arguments go into one list so that a test can compare the whole
      // command at once. AutostartRemove leaves the list alone, so it can still be read after
      // switching off.
      installed = {exe.string()};
      installed.insert(installed.end(), args.begin(), args.end());
      return {};
    };
    s.AutostartRemove = [this]() -> base::Result<void> {
      std::lock_guard lock(mu);
      autostart = false;
      return {};
    };
    // Writes one section and then fails, standing for a report that breaks off halfway; RunDiag
    // must return both the text and the reason.
    s.Diagnose = [](base::Writer& out, std::string_view server, const std::filesystem::path&,
                    std::string_view) -> base::Result<void> {
      (void)out.Write(fmt::format("== 服务端 ==\n{}\n", server));
      return base::fail("网络检查超时");
    };
    // A fixed path makes the expected autostart command independent of where the test binary lies.
    s.Executable = []() -> base::Result<std::filesystem::path> { return std::filesystem::path("/opt/orbivane"); };
    return s;
  }
};

TEST_F(AppServer, PageButtonsOnABoundDevice) {
  ServerProcess server;
  server.add_user("me@example.com", "my-pass-1");
  FakeDesk desk;
  auto app = makeApp(server.base_url(), desk.services(), (home_.home() / "logs").string());
  app->start({}, base::Context::background());
  EXPECT_FALSE(app->CopyDeviceCode());  // no code before the server's greeting

  auto [state, r] = app->Login("", "me@example.com", "my-pass-1");
  ASSERT_TRUE(r) << r.error().text();
  const State online = waitState(*app, [](const State& s) { return !s.DeviceCode.empty() && !s.TempPassword.empty(); });
  ASSERT_FALSE(online.DeviceCode.empty());
  EXPECT_TRUE(app->CopyDeviceCode());
  EXPECT_TRUE(app->CopyDeviceInfo());
  {
    // The block releases the lock before the next calls. ToggleAutostart, for one, runs callbacks
    // that take the same mutex and would deadlock if it were still held here.
    std::lock_guard lock(desk.mu);
    EXPECT_THAT(desk.clipboard, ::testing::ElementsAre(online.DeviceCode, "设备码：" + online.DeviceCode +
                                                                              "\n连接密码：" + online.TempPassword));
  }

  // The name: 40 characters at most, never blank; saved, and sent to the server.
  const std::string forty = [] {
    std::string s;
    // This character takes three bytes in UTF-8, so the string is 120 bytes long and a limit
    // counted in bytes would refuse it.
    for (int i = 0; i < 40; ++i) s += "机";
    return s;
  }();
  EXPECT_EQ(app->SetAlias(forty + "机").second.error().text(), "设备名最长 40 个字符");
  EXPECT_EQ(app->SetAlias(" \t ").second.error().text(), "设备名不能为空");
  // Two characters, a space and 37 more make exactly 40; substr counts bytes, hence 3 * 37. With
  // the outer blanks there are 44, so the name passes only if it is trimmed before it is counted.
  auto [named, ok] = app->SetAlias("  书房 " + forty.substr(0, 3 * 37) + "  ");
  ASSERT_TRUE(ok) << ok.error().text();
  const std::string want = "书房 " + forty.substr(0, 3 * 37);
  EXPECT_EQ(named.DeviceName, want);
  EXPECT_EQ(loadConfig(cfgFile())->Alias, want);
  std::string atServer;
  // SetAlias may return before the server has the name, so it is polled for, with 100 tries and 50
  // ms pauses.
  for (int i = 0; i < 100 && atServer != want; ++i) {
    auto res = server.resolve(online.DeviceCode, online.TempPassword);
    const auto* alias = res.json.find("device")->find("alias");
    atServer = alias && alias->as_string() ? *alias->as_string() : "";
    if (atServer != want) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(atServer, want);

  // Autostart flips and flips back; the registration names this program with -tray -silent.
  EXPECT_EQ(app->ToggleAutostart().value_or(false), true);
  EXPECT_TRUE(app->GetState().Autostart);
  // The fallback of value_or is the opposite of the expected value, so a failed toggle cannot pass
  // as a successful one.
  EXPECT_EQ(app->ToggleAutostart().value_or(true), false);
  EXPECT_FALSE(app->GetState().Autostart);
  EXPECT_THAT(desk.installed, ::testing::ElementsAre("/opt/orbivane", "-tray", "-silent"));

  // A report cut short still reaches the page, with why.
  EXPECT_EQ(app->RunDiag(), (DiagResult{"== 服务端 ==\n" + server.base_url() + "\n", "网络检查超时"}));

  EXPECT_TRUE(app->OpenLogs());
  EXPECT_TRUE(app->OpenWebsite());
  {
    std::lock_guard lock(desk.mu);
    // The order matters to ElementsAre: the log folder first, then the configured server's
    // address.
    EXPECT_THAT(desk.opened, ::testing::ElementsAre((home_.home() / "logs").string(), server.base_url()));
  }
}

// The page's update buttons ask the configuration's server; this build has no
// publisher key, so it refuses to download what it could not check.
TEST_F(AppServer, UpdatesAreAskedOfTheConfiguredServer) {
  ServerProcess server({"-latest-version", "1.14.0", "-latest-url", "http://127.0.0.1:9/orbivane", "-latest-notes", "修复"});
  FakeDesk desk;
  auto app = makeApp(server.base_url(), desk.services(), "");
  app->start({}, base::Context::background());
  // Comparing the marshalled text pins the field names and their order as well as the values.
  EXPECT_EQ(base::json::marshal(app->CheckUpdate()),
            R"({"has_update":true,"latest":"1.14.0","url":"http://127.0.0.1:9/orbivane","notes":"修复"})");
  // A build that has a key skips this block, so ApplyUpdate is not called with the advertised
  // address.
  if (update::BuiltInPublisherKey().empty()) {
    auto r = app->ApplyUpdate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "此版本未配置更新签名公钥，无法在线更新");
  }
}

TEST_F(AppServer, OnlyWebAddressesAreOpened) {
  // Other schemes, a string that an opener could read as an option, an address with a space and an
  // empty one. Each is set as the configured server, the address OpenWebsite would open.
  for (const std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "-x http://a", "http://a b", ""}) {
    FakeDesk desk;
    auto app = makeApp(bad, desk.services());
    EXPECT_FALSE(app->OpenWebsite()) << bad;
    // A false return is not enough: the opener must not have been called at all.
    EXPECT_TRUE(desk.opened.empty()) << bad;
    EXPECT_FALSE(app->OpenLogs());  // no log folder
  }
}

TEST_F(AppServer, OverlappingPasswordRefreshesLeaveTheValidOneShown) {
  ServerProcess server;
  server.add_user("me@example.com", "my-pass-1");
  auto app = makeApp(server.base_url());
  app->start({}, base::Context::background());
  ASSERT_TRUE(app->Login("", "me@example.com", "my-pass-1").second);
  const State online = waitState(*app, [](const State& s) { return !s.DeviceCode.empty() && !s.TempPassword.empty(); });
  // A new password voids the one before, and replies to overlapping requests may arrive in another
  // order than the server handled them. Four clicks at once, repeated five times, give such an
  // order a chance to occur.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::jthread> clicks;
    for (int i = 0; i < 4; ++i) clicks.emplace_back([&] { (void)app->RefreshPassword(); });
    // Destroying a jthread joins it, so all four refreshes have finished before the state is read.
    // Without this line the shown password could still change.
    clicks.clear();
    const std::string shown = app->GetState().TempPassword;
    // The server has the last word: resolve() is expected to throw when the shown password is no
    // longer the valid one.
    EXPECT_NO_THROW(server.resolve(online.DeviceCode, shown)) << "round " << round << ": the shown password is void";
  }
}

TEST_F(AppServer, AFailedSaveKeepsTheDeviceAsItWas) {
  ServerProcess server;
  server.add_user("me@example.com", "my-pass-1");
  auto app = makeApp(server.base_url());
  std::filesystem::create_directories(cfgFile() / "in-the-way");  // the file cannot be written
  // Login and bind can succeed on the server; it is the save afterwards that fails. The checks
  // below require the app to look as if nobody had logged in, with neither the email nor a usable
  // token kept.
  auto [state, r] = app->Login("", "me@example.com", "my-pass-1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("保存本机配置失败："));
  EXPECT_FALSE(state.Bound);
  EXPECT_FALSE(app->GetState().Bound);
  EXPECT_TRUE(app->GetState().Email.empty());
  EXPECT_EQ(app->RefreshPassword().error().text(), "尚未登录");
}

TEST_F(AppServer, LoginOnABoundDeviceReplacesTheAgent) {
  ServerProcess server;
  server.add_user("me@example.com", "my-pass-1");
  auto app = makeApp(server.base_url());
  std::mutex mu;
  std::vector<std::string> tokens;
  // The hook is set before start and Login so that it sees each agent. It records the token each
  // was given.
  app->PrepareAgent = [&](host::Agent& a) {
    std::lock_guard lock(mu);
    tokens.push_back(a.DeviceToken);
  };
  app->start({}, base::Context::background());
  ASSERT_TRUE(app->Login("", "me@example.com", "my-pass-1").second);
  ASSERT_TRUE(app->Login("", "me@example.com", "my-pass-1").second);
  const State online = waitState(*app, [](const State& s) { return !s.DeviceCode.empty() && !s.TempPassword.empty(); });
  EXPECT_EQ(online.SessionState, "online");
  std::lock_guard lock(mu);
  // Exactly two: one agent per login, and none from start() while the device was unbound.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
  // The saved token must be that of the second agent, or a restart would load the one that was
  // replaced.
  EXPECT_EQ(loadConfig(cfgFile())->DeviceToken, tokens[1]);
}

TEST_F(AppServer, LogoutThatCannotDeleteTheFileSaysSo) {
  ServerProcess server;
  server.add_user("me@example.com", "my-pass-1");
  auto app = makeApp(server.base_url());
  app->start({}, base::Context::background());
  ASSERT_TRUE(app->Login("", "me@example.com", "my-pass-1").second);
  // Waits for the code to arrive, as the last check would mean little if there had never been one
  // to bring back.
  const State online = waitState(*app, [](const State& s) { return !s.DeviceCode.empty(); });
  // A folder with something in it where the file was: remove() fails.
  std::filesystem::remove(cfgFile());
  // The file has to be removed first, since create_directories cannot make a folder beneath a
  // regular file.
  std::filesystem::create_directories(cfgFile() / "in-the-way");
  auto r = app->Logout();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("已退出登录，但删除本机配置失败："));
  // Failing to delete the file must not leave the user logged in.
  EXPECT_FALSE(app->GetState().Bound);
  // The poll that runs every second never brings the old code back.
  std::this_thread::sleep_for(1500ms);
  // The sleep of 1.5 seconds is longer than the polling interval, leaving time for a poll after
  // logout.
  EXPECT_TRUE(app->GetState().DeviceCode.empty());
}

TEST(HumanErr, TranslatesServerCodes) {
  // The error's own text is "x" and the payload has its own message, so each result below shows
  // which of the two was used.
  auto apiError = [](std::string code, std::string message) {
    return base::Error("x").with_payload(api::APIError{403, std::move(code), std::move(message)});
  };
  // These three codes have fixed wording that wins over the server's message "m".
  EXPECT_EQ(App::humanErr(apiError("email_not_verified", "m")), "邮箱未验证");
  EXPECT_EQ(App::humanErr(apiError("invalid_credentials", "m")), "邮箱或密码不正确");
  EXPECT_EQ(App::humanErr(apiError("device_limit", "m")), "设备数量已达套餐上限，请先在管理台解绑旧设备");
  // Here the server's message is shown as it is. With an empty message, as in the next line, the
  // error's own text takes its place, and the same goes for an error without a payload.
  EXPECT_EQ(App::humanErr(apiError("rate_limited", "太频繁了")), "太频繁了");
  EXPECT_EQ(App::humanErr(apiError("other", "")), "x");
  EXPECT_EQ(App::humanErr(base::Error("plain")), "plain");
}

}  // namespace
}  // namespace orbivane::app
