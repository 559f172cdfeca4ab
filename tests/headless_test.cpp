// The real program as a headless host: it logs in from the command line, prints its
// device code and password, serves a controller that resolves them at the reference
// server, and ends cleanly on SIGTERM.
#include "proto/proto.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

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
  std::smatch m;
  const std::string out = host.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("设备码 ([0-9]{9})  临时密码 (\\S+)\n"))) << out;
  const std::string code = m[1], password = m[2];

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
}

}  // namespace
}  // namespace orbivane::testing
