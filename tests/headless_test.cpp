// The real program as a headless host: it logs in from the command line, prints its
// device code and password, serves a controller that resolves them at the reference
// server, and ends cleanly on SIGTERM.
#include "proto/proto.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>

namespace orbivane::testing {
namespace {

using namespace std::chrono_literals;

class Headless : public ::testing::Test {
 protected:
  Headless() : xvfb_(XvfbDisplay::Options{.width = 640, .height = 480}) {
    home_.env().set("DISPLAY", xvfb_.name());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
    server_.add_user("host@example.com", "host-pass-1");
  }

  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {orbivane_binary().string(), "-headless", "-server", server_.base_url() + "/"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  std::string logText() const {
    std::string all;
    const auto dir = home_.state() / "Orbivane" / "logs";
    if (!std::filesystem::exists(dir)) return all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) all += read_text(e.path());
    return all;
  }

  XvfbDisplay xvfb_;
  TempHome home_;
  ServerProcess server_;
};

TEST_F(Headless, ServesAControllerAndEndsOnSigterm) {
  ChildProcess host(args({"-email", "host@example.com", "-password", "host-pass-1", "-alias", "rack-7"}));
  ASSERT_TRUE(host.wait_for_output("临时密码 ")) << host.output();
  ASSERT_TRUE(host.wait_for_output("\n", 5s));
  const std::string out = host.output();
  const auto line = host_line(out);
  ASSERT_TRUE(line) << out;
  const std::string code = line->code, password = line->password;

  // A controller: resolve, join the relay, wait for the first whole picture.
  const ResolvedSession session = server_.resolve(code, password, "ctl-1");
  EXPECT_TRUE(session.agent_notified);
  WsClient ctl;
  ASSERT_EQ(ctl.connect(server_.port(), relay_controller_target(session.session_id, session.device_id, "ctl-1"),
                        session.token),
            101);
  bool picture = false;
  std::string caps;
  for (int i = 0; i < 10 && !picture; ++i) {
    auto r = ctl.read(15s);
    ASSERT_EQ(r.got, WsClient::Got::kMessage) << r.error;
    const base::Bytes frame(r.data.begin(), r.data.end());
    const auto type = proto::FrameType(frame);
    if (type == proto::TypeCaps) caps = std::string(r.data.substr(proto::kHeaderSize));
    picture = type == proto::TypeFullFrame || type == proto::TypeH264;
  }
  EXPECT_TRUE(picture);
  EXPECT_NE(caps.find(R"("width":640,"height":480)"), std::string::npos) << caps;
  ctl.close();

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
  const std::string log = logText();
  EXPECT_NE(log.find("已绑定设备 #"), std::string::npos);
  EXPECT_NE(log.find("「rack-7」"), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[会话\] [0-9/]+ [0-9:]+ \[会话\] 127\.0\.0\.1 请求连接，会话 )")))
      << log;
  EXPECT_NE(log.find("已退出"), std::string::npos);
  // The password is for the terminal only, and it was made once.
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(host.output().find("临时密码"), host.output().rfind("临时密码")) << host.output();

  // The binding is remembered: a second start needs no login.
  ChildProcess again(args({}));
  ASSERT_TRUE(again.wait_for_output("临时密码 ")) << again.output();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.output();
}

TEST_F(Headless, AnUnboundDeviceSaysHowToLogIn) {
  ChildProcess host(args({}));
  EXPECT_EQ(host.wait(), 1);
  EXPECT_NE(host.output().find("-email"), std::string::npos) << host.output();
  EXPECT_NE(host.output().find("-password"), std::string::npos);
}

TEST_F(Headless, AWrongPasswordIsLoggedAndStops) {
  ChildProcess host(args({"-email", "host@example.com", "-password", "wrong-one"}));
  EXPECT_EQ(host.wait(), 1);
  EXPECT_NE(host.output().find("命令行登录失败: 登录失败：邮箱或密码不正确"), std::string::npos) << host.output();
  // Both were given: the real reason, not how to give them.
  EXPECT_EQ(host.output().find("首次运行请加上"), std::string::npos) << host.output();
}

TEST_F(Headless, RefusesToStartWithoutAScreen) {
  ChildProcess host(args({"-email", "host@example.com", "-password", "host-pass-1"}), {{"DISPLAY", ":97"}});
  EXPECT_EQ(host.wait(), 1);
  EXPECT_NE(host.output().find("无界面运行需要可用的 X 显示（DISPLAY）"), std::string::npos) << host.output();
  EXPECT_EQ(host.output().find("已绑定设备"), std::string::npos) << "it went online first\n" << host.output();
}

TEST_F(Headless, OneRunPerConfiguration) {
  ChildProcess first(args({"-email", "host@example.com", "-password", "host-pass-1"}));
  ASSERT_TRUE(first.wait_for_output("临时密码 ")) << first.output();
  ChildProcess second(args({}));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.output().find("无界面的 Orbivane 已在运行"), std::string::npos) << second.output();
  // The first was not knocked offline: its password still opens a session.
  const auto line = host_line(first.output());
  ASSERT_TRUE(line) << first.output();
  EXPECT_TRUE(server_.resolve(line->code, line->password).agent_notified);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.output();
}

// Every line a quiet host writes is the main log's: no session lines, none without a prefix.
TEST_F(Headless, QuietMeansNoSessionLines) {
  ChildProcess host(args({"-email", "host@example.com", "-password", "host-pass-1", "-quiet"}));
  ASSERT_TRUE(host.wait_for_output("临时密码 ")) << host.output();
  ASSERT_TRUE(host.wait_for_output("\n", 5s));
  const auto line = host_line(host.output());
  ASSERT_TRUE(line) << host.output();
  const ResolvedSession session = server_.resolve(line->code, line->password, "ctl-1");
  WsClient ctl;
  ASSERT_EQ(ctl.connect(server_.port(), relay_controller_target(session.session_id, session.device_id, "ctl-1"),
                        session.token),
            101);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ctl.read(15s).got, WsClient::Got::kMessage);
  ctl.close();
  host.wait_for_output("\x01", 1s);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
  std::istringstream lines(host.output());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("[Orbivane] ") || line.starts_with("设备码 ")) << line;
  }
}

// -silent: the code line once on the terminal, then the terminal is let go while the
// host stays online.
TEST_F(Headless, SilentDetachesAfterTheCodeLine) {
  ChildProcess host(args({"-email", "host@example.com", "-password", "host-pass-1", "-silent"}));
  EXPECT_EQ(host.wait(), 0) << host.output();
  const auto line = host_line(host.output());
  ASSERT_TRUE(line) << host.output();
  EXPECT_EQ(host.output(), "设备码 " + line->code + "  临时密码 " + line->password + "\n");  // and nothing else
  EXPECT_TRUE(server_.resolve(line->code, line->password).agent_notified);
  // The detached run is found by its executable and this test's home, and ended.
  const std::string home = "HOME=" + home_.home().string();
  int ended = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec) != std::filesystem::canonical(orbivane_binary())) continue;
    const std::string env = read_text(e.path() / "environ");
    if (env.find(home + '\0') == std::string::npos) continue;
    const pid_t pid = std::stoi(e.path().filename().string());
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    ++ended;
  }
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace orbivane::testing
