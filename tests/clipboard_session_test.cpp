// Copied text follows between two machines on one: a headless host on display A and a
// viewer on display B, both the real program, meeting at the reference server. Other
// programs (xclip) copy and paste on each display.
#include "proto/clipboard.hpp"
#include "tests/support/env.hpp"
#include "tests/support/metrics_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace orbivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 640, kH = 480;

class ClipboardSession : public ::testing::Test {
 protected:
  ClipboardSession() : a_(XvfbDisplay::Options{.width = kW, .height = kH}), b_() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
    home_.env().set("DISPLAY", b_.name());
    a_.fill(0, 0, kW, kH, 0x203040);
    server_.add_user("host@example.com", "host-pass-1");
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{orbivane_binary().string(), "-headless", "-server", server_.base_url(),
                                 "-email", "host@example.com", "-password", "host-pass-1"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", a_.name()}});
    EXPECT_TRUE(host_->wait_for_output("临时密码 ")) << host_->output();
    EXPECT_TRUE(host_->wait_for_output("\n", 5s));
    if (const auto line = host_line(host_->output())) {
      code_ = line->code;
      password_ = line->password;
    }
  }

  ~ClipboardSession() override {
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(), 0) << host_->output();
  }

  // Another program on the display copies text (and goes on serving it).
  void copy(const XvfbDisplay& d, const std::string& text) {
    const auto file = dir_.path() / "copy.txt";
    write_text(file, text);
    const auto r = run_process({"/bin/sh", "-c",
                                "DISPLAY='" + d.name() + "' exec /usr/bin/xclip -selection clipboard -i '" +
                                    file.string() + "' >/dev/null 2>&1"});
    ASSERT_EQ(r.exit_code, 0) << "xclip on " << d.name();
  }
  // What another program pastes there; "<none>" when the clipboard has no text.
  static std::string paste(const XvfbDisplay& d) {
    const auto r = run_process(
        {"/bin/sh", "-c", "DISPLAY='" + d.name() + "' exec /usr/bin/xclip -selection clipboard -o"});
    return r.exit_code == 0 ? r.out : "<none>";
  }
  bool arrives(const XvfbDisplay& d, const std::string& want, std::chrono::milliseconds limit) {
    return eventually([&] { return paste(d) == want; }, limit, want.size() > 4096 ? 200ms : 20ms);
  }
  double relayed() {
    const auto r = server_.request("GET", "/metrics");
    return ParseMetricsPage(r.body)["orbivane_relayed_bytes_total"];
  }

  XvfbDisplay a_, b_;
  TempHome home_;
  TempDir dir_;
  ServerProcess server_;
  std::unique_ptr<ChildProcess> host_;
  std::string code_, password_;
};

// 200,000 three-byte characters (600,000 bytes): over one frame's 0x80000 bytes, so
// it arrives cut on a whole character.
std::string bigText(std::string_view unit) {
  std::string s;
  while (s.size() < 600'000) s += unit;
  return s;
}

TEST_F(ClipboardSession, CopiedTextFollowsBothWaysOnce) {
  ASSERT_FALSE(code_.empty());
  TopLevelWatch watch(b_.name());
  ChildProcess viewer({orbivane_binary().string(), "-server", server_.base_url(), "-connect", code_,
                       "-connect-pass", password_, "-no-log"},
                      {{"DISPLAY", b_.name()}});
  const unsigned long win = watch.mapped("OrbivaneController", 20s);
  ASSERT_NE(win, 0u) << viewer.output();
  ASSERT_TRUE(watch.sized(win, kW, kH, 20s)) << viewer.output();  // the session runs

  // Small texts, each way, within 2 s.
  copy(a_, "从 A 复制的文字 1");
  EXPECT_TRUE(arrives(b_, "从 A 复制的文字 1", 2s)) << paste(b_);
  copy(b_, "copied on B 😀");
  EXPECT_TRUE(arrives(a_, "copied on B 😀", 2s)) << paste(a_);
  EXPECT_EQ(paste(b_), "copied on B 😀");

  // A long text each way, relayed once. An echo would go back at the other side's
  // next tick (every 700 ms) and relay it again; none may come in the ticks after.
  struct Case {
    const char* name;
    XvfbDisplay& from;
    XvfbDisplay& to;
    std::string text;
  } cases[] = {
      {"A to B", a_, b_, bigText("中文字")},
      {"B to A", b_, a_, bigText("天地人")},
  };
  for (const Case& c : cases) {
    const std::string want(proto::DecodeClipboard(proto::EncodeClipboard(c.text)).value());
    ASSERT_EQ(want.size(), 0x80000u - 2) << c.name << ": cut on a whole character";
    const double before = relayed();
    copy(c.from, c.text);
    ASSERT_TRUE(arrives(c.to, want, 15s)) << c.name;
    const auto twice = [&] { return relayed() - before >= 2.0 * static_cast<double>(want.size()); };
    EXPECT_FALSE(eventually(twice, 3s, 100ms)) << c.name << ": sent back";
    const double bytes = relayed() - before;
    EXPECT_GE(bytes, static_cast<double>(want.size())) << c.name;
    EXPECT_LT(bytes, 1.5 * static_cast<double>(want.size())) << c.name;
    EXPECT_TRUE(paste(c.from) == c.text) << c.name << ": the copy on " << c.from.name() << " was replaced";
  }

  viewer.signal(SIGTERM);
  EXPECT_EQ(viewer.wait(10s), 0) << viewer.output();
}

}  // namespace
}  // namespace orbivane::testing
