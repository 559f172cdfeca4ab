// Virtual displays for real: the dummy driver's RandR outputs on a private Xorg are
// switched on and off, directly and from a host session (which also shows one and
// takes back what it attached); Xvfb, which has no such outputs, gives the install
// hint.
#include "codec/jpeg.hpp"
#include "host/desktop.hpp"
#include "host/host.hpp"
#include "link/fake_relay.hpp"
#include "proto/monitor.hpp"
#include "proto/proto.hpp"
#include "proto/vdisplay.hpp"
#include "screen/capture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/xorg_dummy.hpp"
#include "tests/support/xvfb.hpp"
#include "vdisplay/vdisplay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace orbivane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr int kW = 1024, kH = 768;

class VirtualDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    // Like the other tests that need root, they fail here and say why.
    if (auto why = XorgDummyDisplay::unavailable(); !why.empty()) FAIL() << why;
    x_.emplace(XorgDummyDisplay::Options{.width = kW, .height = kH});
    env_.set("DISPLAY", x_->name());
  }
  XorgDummyDisplay& x() { return *x_; }

 private:
  std::optional<XorgDummyDisplay> x_;
  ScopedEnv env_;
};

std::vector<std::string> attachedNames(vdisplay::Driver& d) {
  std::vector<std::string> out;
  const auto list = d.Monitors();
  if (!list) return {list.error().text()};
  for (const auto& m : *list)
    if (m.Attached) out.push_back(m.Name);
  return out;
}

TEST_F(VirtualDisplays, AttachGrowsTheScreenToTheRightAndDetachShrinksIt) {
  auto d = vdisplay::New();
  auto list = d->Monitors();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 15u);  // DUMMY1..DUMMY15; DUMMY0 is the primary output
  EXPECT_EQ(list->front(), (vdisplay::Monitor{"DUMMY1", false, 0, 0, 0, 0}));
  EXPECT_THAT(attachedNames(*d), IsEmpty());

  auto first = d->Attach();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "DUMMY1");
  EXPECT_THAT(x().size(), Pair(kW + 2560, 1440));
  EXPECT_EQ(d->Monitors()->front(), (vdisplay::Monitor{"DUMMY1", true, 2560, 1440, kW, 0}));
  // The desktop's own monitor list has it too, where it is.
  auto monitors = screen::ListMonitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[1].Name, "DUMMY1");
  EXPECT_EQ((*monitors)[1].X, kW);
  EXPECT_EQ((*monitors)[1].W, 2560);

  auto second = d->Attach();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "DUMMY2");
  EXPECT_THAT(x().size(), Pair(kW + 2 * 2560, 1440));

  // "remove" takes the rightmost one.
  auto out = std::make_shared<MemoryWriter>();
  logging::Logger log(out, "");
  const vdisplay::Change removed = vdisplay::Apply(*d, proto::VDisplayRemove, &log);
  EXPECT_EQ(removed.Detached, "DUMMY2");
  EXPECT_EQ(removed.State, (proto::VDisplayState{"", 1, 15, "", {"DUMMY1"}}));
  EXPECT_THAT(x().size(), Pair(kW + 2560, 1440));

  // Names in any letter case; a second detach finds nothing; the primary output
  // cannot go when it is the last one.
  ASSERT_TRUE(d->Detach("dummy1"));
  EXPECT_THAT(x().size(), Pair(kW, kH));
  EXPECT_THAT(attachedNames(*d), IsEmpty());
  auto again = d->Detach("DUMMY1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "DUMMY1 当前没有接入桌面");
  auto last = d->Detach("DUMMY0");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "不能摘掉最后一块屏幕");
  EXPECT_THAT(x().size(), Pair(kW, kH));

  // A mode made once is used again.
  ASSERT_TRUE(d->Attach());
  EXPECT_EQ(d->Monitors()->front(), (vdisplay::Monitor{"DUMMY1", true, 2560, 1440, kW, 0}));
}

// A host session on the real desktop, through a fake relay.
struct hostRun {
  explicit hostRun(host::Desktop& desktop) {
    host::HostOptions o;
    o.Desktop = &desktop;
    o.Codec = "jpeg";
    o.Logger = std::make_shared<logging::Logger>(log, "");
    thread = std::jthread(
        [this, o = std::move(o)]() mutable { result = host::RunHost(ctx, relay, std::move(o)); });
  }
  ~hostRun() { stop(); }
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
  template <class T, class Decode>
  std::vector<T> all(std::uint8_t type, Decode decode) {
    std::vector<T> out;
    for (const auto& f : relay.sent())
      if (proto::FrameType(f) == type) out.push_back(*decode(f));
    return out;
  }
  std::vector<proto::MonitorList> monitorLists() {
    return all<proto::MonitorList>(proto::TypeMonitors, proto::DecodeMonitors);
  }
  std::vector<proto::VDisplayState> reports() {
    return all<proto::VDisplayState>(proto::TypeVDisplay, proto::DecodeVDisplay);
  }
  proto::DecodedFrame lastFull() {
    return all<proto::DecodedFrame>(proto::TypeFullFrame, proto::DecodeFrame).back();
  }

  std::shared_ptr<MemoryWriter> log = std::make_shared<MemoryWriter>();
  base::Context ctx = base::Context::background().with_cancel();
  link::testing::FakeRelay relay;
  base::Result<void> result;
  std::jthread thread;
};

base::Bytes request(std::string_view op) {
  return proto::encodeJSONFrame(proto::TypeVDisplay, proto::VDisplayState{std::string(op), 0, 0, "", {}});
}

// The mean colour of a decoded picture, as 0xRRGGBB.
std::uint32_t meanColour(const codec::Picture& p) {
  std::uint64_t sum[3] = {0, 0, 0};
  const std::size_t n = static_cast<std::size_t>(p.W) * p.H;
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += p.RGBA[i * 4 + static_cast<std::size_t>(c)];
  auto avg = [&](int c) { return static_cast<std::uint32_t>((sum[c] + n / 2) / n); };
  return avg(0) << 16 | avg(1) << 8 | avg(2);
}

TEST_F(VirtualDisplays, ASessionAttachesShowsDetachesAndTakesBackItsOwn) {
  TempHome home;
  auto desktop = host::NewDesktop();
  hostRun s(*desktop);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  EXPECT_EQ(s.reports().at(0), (proto::VDisplayState{"", 0, 15, "", {}}));
  ASSERT_EQ(s.monitorLists().size(), 1u);

  s.relay.push(request("add"));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeMonitors, 2));
  EXPECT_EQ(s.reports().at(1), (proto::VDisplayState{"", 1, 15, "", {"DUMMY1"}}));
  const proto::MonitorList two = s.monitorLists().at(1);
  EXPECT_EQ(two.Current, 0);
  ASSERT_EQ(two.Monitors.size(), 2u);
  EXPECT_EQ(two.Monitors[1], (proto::Monitor{1, "DUMMY1", kW, 0, 2560, 1440, false}));
  EXPECT_THAT(x().size(), Pair(kW + 2560, 1440));
  EXPECT_TRUE(s.log->waitFor("[虚拟屏] 已接入 DUMMY1"));

  // Shown, the new display's picture is what is drawn there.
  x().fill(kW, 0, 2560, 1440, 0x3060c0);
  s.relay.push(proto::EncodeMonitorSel(1));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 2));
  const proto::DecodedFrame shown = s.lastFull();
  ASSERT_EQ(shown.Frame.W, 2560);
  ASSERT_EQ(shown.Frame.H, 1440);
  auto pic = codec::DecodeJPEG(shown.Frame.JPEG, 2560, 1440);
  ASSERT_TRUE(pic);
  const std::uint32_t mean = meanColour(*pic);
  for (int shift : {16, 8, 0})
    EXPECT_NEAR(static_cast<int>((mean >> shift) & 0xff), static_cast<int>((0x3060c0u >> shift) & 0xff), 4)
        << std::hex << mean;

  // Taken away while shown: the screen shrinks and the primary display is shown again.
  s.relay.push(request("remove"));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeMonitors, 4));
  EXPECT_EQ(s.monitorLists().at(3).Monitors.size(), 1u);
  EXPECT_THAT(x().size(), Pair(kW, kH));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 3));
  EXPECT_EQ(s.lastFull().Frame.W, kW);

  // One left attached when the session ends goes with it.
  s.relay.push(request("add"));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeMonitors, 5));
  EXPECT_THAT(x().size(), Pair(kW + 2560, 1440));
  s.stop();
  EXPECT_TRUE(s.result) << s.result.error().text();
  EXPECT_THAT(x().size(), Pair(kW, kH));
  EXPECT_THAT(attachedNames(*vdisplay::New()), IsEmpty());
  EXPECT_THAT(s.log->text(), HasSubstr("[虚拟屏] 会话结束，已移除 DUMMY1"));
}

TEST(VirtualDisplaysOnXvfb, WithoutADriverTheHintSaysWhatToInstall) {
  TempHome home;
  XvfbDisplay x;
  home.env().set("DISPLAY", x.name());
  auto d = vdisplay::New();
  auto list = d->Monitors();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_THAT(*list, IsEmpty());
  auto attached = d->Attach();
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().text(),
            "系统里没有虚拟显示设备，请先安装虚拟显示驱动（如 xserver-xorg-video-dummy）");

  // A session reports no displays and logs the hint for an "add".
  auto desktop = host::NewDesktop();
  hostRun s(*desktop);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeVDisplay, 1));
  s.relay.push(request("add"));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeVDisplay, 2));
  EXPECT_THAT(s.reports(), ElementsAre(proto::VDisplayState{}, proto::VDisplayState{}));
  EXPECT_TRUE(s.log->waitFor(
      "[虚拟屏] 新增失败: 系统里没有虚拟显示设备，请先安装虚拟显示驱动（如 xserver-xorg-video-dummy）"));
}

}  // namespace
}  // namespace orbivane::testing
