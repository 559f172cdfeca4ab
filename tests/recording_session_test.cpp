// Recording in a real host session: the reference server's relay on loopback, RunHost
// with the X11 desktop on a private Xvfb display with two monitors, and a controller
// that asks for a recording; ffprobe looks at the file.
#include "host/host.hpp"
#include "link/link.hpp"
#include "link/relay.hpp"
#include "proto/monitor.hpp"
#include "proto/proto.hpp"
#include "proto/record.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/xvfb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace orbivane::host {
namespace {

using namespace std::chrono_literals;
using orbivane::testing::ServerProcess;
using orbivane::testing::WsClient;
using orbivane::testing::XvfbDisplay;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kW = 1024, kH = 768;
// The shared monitor has an odd size: the file has the even size below it.
constexpr int kLeftW = 623, kLeftH = 767;

class RecordingSession : public ::testing::Test {
 protected:
  RecordingSession() : xvfb_(XvfbDisplay::Options{.width = kW, .height = kH}) {
    home_.env().set("DISPLAY", xvfb_.name());
    home_.env().unset("XDG_VIDEOS_DIR");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
    // The videos folder comes from the user's folder list.
    std::filesystem::create_directories(home_.config());
    orbivane::testing::write_text(home_.config() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    xvfb_.fill(0, 0, kW, kH, 0x203040);
    xvfb_.fill(40, 100, 300, 400, 0xE0E0E0);
    xvfb_.fill(700, 200, 200, 300, 0x80A020);
    xvfb_.addMonitor("LEFT", 0, 0, kLeftW, kLeftH, true, true);
    xvfb_.addMonitor("RIGHT", kLeftW, 0, kW - kLeftW, kH, false);
    device_ = server_.make_device();
    session_ = server_.resolve(device_.code, device_.password, "client-1");
  }

  ~RecordingSession() override {
    ctx_.cancel();
    if (host_.valid()) host_.wait_for(20s);
  }

  void startHost(HostOptions opts) {
    opts.Logger = std::make_shared<logging::Logger>(log_, "");
    host_ = std::async(std::launch::async, [this, o = std::move(opts)]() mutable -> base::Result<void> {
      auto conn = link::RelayHost(ctx_, server_.base_url(), session_.session_id, device_.token);
      if (!conn) return base::fail(conn.error());
      link::ConnRelay relay(std::move(*conn), ctx_.clock());
      o.Desktop = desktop_.get();
      return RunHost(ctx_, relay, std::move(o));
    });
    ASSERT_EQ(
        ctl_.connect(server_.port(),
                     orbivane::testing::relay_controller_target(session_.session_id, device_.id, "client-1"),
                     session_.token),
        101);
  }

  // The next message of the type, reading (and dropping) pictures on the way.
  base::Bytes nextOf(std::uint8_t type, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = ctl_.read(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (r.got != WsClient::Got::kMessage) break;
      base::Bytes m(r.data.begin(), r.data.end());
      if (proto::FrameType(m) == type) return m;
    }
    ADD_FAILURE() << "no frame of type " << int{type};
    return {};
  }

  // Moves a bar over the left monitor for a while and reads what the host sends, as a
  // controller that keeps watching does. (A read that runs out of time ends the
  // connection, so each one waits for the picture of a change.)
  void watch(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      xvfb_.fill(20 + (i * 7) % 500, 600, 40, 40, (i % 2) != 0 ? 0xFF2020 : 0x2020FF);
      auto r = ctl_.read(10s);
      ASSERT_EQ(r.got, WsClient::Got::kMessage) << r.error;
      const base::Bytes m(r.data.begin(), r.data.end());
      ASSERT_NE(proto::FrameType(m), proto::TypeRecord) << "the recording stopped on its own";
    }
  }

  std::optional<proto::RecordState> record(bool on) {
    EXPECT_TRUE(send(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{on, ""})));
    auto state = proto::DecodeRecord(nextOf(proto::TypeRecord));
    if (!state) {
      ADD_FAILURE() << state.error().text();
      return std::nullopt;
    }
    return *state;
  }

  bool send(const base::Bytes& frame) { return ctl_.write(std::string(frame.begin(), frame.end())); }

  XvfbDisplay xvfb_;
  orbivane::testing::TempHome home_;
  ServerProcess server_;
  orbivane::testing::TestDevice device_;
  orbivane::testing::ResolvedSession session_;
  base::Context ctx_ = base::Context::background().with_cancel();
  std::shared_ptr<orbivane::testing::MemoryWriter> log_ = std::make_shared<orbivane::testing::MemoryWriter>();
  std::unique_ptr<Desktop> desktop_ = NewDesktop();
  std::future<base::Result<void>> host_;
  WsClient ctl_;
};

TEST_F(RecordingSession, RecordsTheScreenAndAMonitorOfAnotherSizeStopsIt) {
  // Pictures come faster than the recording keeps them.
  startHost(HostOptions{.MaxFPS = 30, .Codec = "jpeg"});
  auto list = proto::DecodeMonitors(nextOf(proto::TypeMonitors));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->Monitors.size(), 2u);
  ASSERT_EQ(list->Monitors[static_cast<std::size_t>(list->Current)].W, kLeftW);
  const int right = list->Current == 0 ? 1 : 0;

  // Three seconds of recording.
  EXPECT_EQ(record(true), (proto::RecordState{true, ""}));
  ASSERT_TRUE(log_->waitFor("[录制] 开始 -> ")) << log_->text();
  watch(3s);
  auto saved = record(false);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->On);
  const std::string folder = (home_.home() / "Filme" / "Orbivane").string();
  EXPECT_THAT(saved->Path, StartsWith(folder + "/orbivane-"));
  EXPECT_THAT(log_->text(),
              HasSubstr(fmt::format("[录制] 开始 -> {}（{}x{}@25）", saved->Path, kLeftW, kLeftH)));
  EXPECT_THAT(log_->text(), HasSubstr("[录制] 已保存 " + saved->Path));

  auto probe = orbivane::testing::run_process(
      {"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-count_frames", "-of", "json", saved->Path}, 60s);
  if (probe.exit_code == -1 && probe.out.empty()) GTEST_SKIP() << "ffprobe is needed";
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("\"codec_name\": \"h264\""));
  EXPECT_THAT(probe.out, HasSubstr(fmt::format("\"width\": {},", kLeftW & ~1)));
  EXPECT_THAT(probe.out, HasSubstr(fmt::format("\"height\": {},", kLeftH & ~1)));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probe.out, m, std::regex("\"duration\": \"([0-9.]+)\""))) << probe.out;
  const double seconds = std::stod(m[1].str());
  EXPECT_GT(seconds, 3.0 * 0.8);
  EXPECT_LT(seconds, 3.0 * 1.2);
  // The file keeps about 25 pictures of each second.
  ASSERT_TRUE(std::regex_search(probe.out, m, std::regex("\"nb_read_frames\": \"([0-9]+)\""))) << probe.out;
  const int pictures = std::stoi(m[1].str());
  EXPECT_GT(pictures, 25 * seconds * 0.8);
  EXPECT_LT(pictures, 25 * seconds + 2);

  // Recording again, then sharing the other monitor: the recording stops by itself and
  // the controller is told, with the file written so far.
  EXPECT_EQ(record(true), (proto::RecordState{true, ""}));
  ASSERT_TRUE(orbivane::testing::eventually(
      [&] { return orbivane::testing::count_of(log_->text(), "[录制] 开始 -> ") == 2; }));
  ASSERT_TRUE(send(proto::EncodeMonitorSel(right)));
  auto stopped = proto::DecodeRecord(nextOf(proto::TypeRecord));
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_FALSE(stopped->On);
  EXPECT_THAT(stopped->Path, StartsWith(folder + "/orbivane-"));
  EXPECT_NE(stopped->Path, saved->Path);
  EXPECT_THAT(log_->text(), HasSubstr("[录制] 写入失败，已停止（" + stopped->Path +
                                      "）: 录制中分辨率发生变化，已停止录制"));
  EXPECT_TRUE(std::filesystem::exists(stopped->Path));
  EXPECT_TRUE(std::filesystem::exists(saved->Path));
}

}  // namespace
}  // namespace orbivane::host
