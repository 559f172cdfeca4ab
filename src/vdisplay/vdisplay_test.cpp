/*
 * Tests the mode timings against known mode lines, the recognition of virtual outputs by name, and
 * the handling of add and remove requests. The request tests run Snapshot and Apply on a
 * fakeDriver, whose list stands for the system's configuration and whose optional errors make
 * single calls fail. They compare three things: the returned Change, the calls the fake recorded
 * and the text the logger wrote to memory.
 */
#include "vdisplay/vdisplay.hpp"

#include "tests/support/memory_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orbivane::vdisplay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Known modes from the CVT formula (the X server's and the cvt tool's mode lines).
TEST(CvtTimings, MatchesPublishedModeLines) {
  struct row {
    int w, h;
    double hz;
    Timings want;
  };
  // Expected values are in the field order of Timings: the clock, four horizontal values, four
  // vertical ones. The rows cover each sync width: 4 lines for 4:3, 5 for 16:9, 6 for 16:10, 7 for
  // 5:4 and 15:9, and 10 when no ratio fits.
  const row rows[] = {
      {2560, 1440, 60, {312250, 2560, 2752, 3024, 3488, 1440, 1443, 1448, 1493}},
      {1920, 1080, 60, {173000, 1920, 2048, 2248, 2576, 1080, 1083, 1088, 1120}},
      {1024, 768, 60, {63500, 1024, 1072, 1176, 1328, 768, 771, 775, 798}},
      {1280, 1024, 60, {109000, 1280, 1368, 1496, 1712, 1024, 1027, 1034, 1063}},  // 5:4
      {1680, 1050, 60, {146250, 1680, 1784, 1960, 2240, 1050, 1053, 1059, 1089}},  // 16:10
      {1366, 768, 60, {85250, 1368, 1440, 1576, 1784, 768, 771, 781, 798}},        // rounded up, no aspect
      {1000, 800, 60, {64750, 1000, 1056, 1152, 1304, 800, 803, 810, 831}},
      {640, 480, 60, {23750, 640, 664, 720, 800, 480, 483, 487, 500}},
      {2560, 1600, 60, {348500, 2560, 2760, 3032, 3504, 1600, 1603, 1609, 1658}},
      {800, 600, 75, {49000, 800, 840, 920, 1040, 600, 603, 607, 629}},
      {3840, 2160, 30, {338750, 3840, 4080, 4488, 5136, 2160, 2163, 2168, 2200}},
  };
  for (const row& r : rows) EXPECT_EQ(cvtTimings(r.w, r.h, r.hz), r.want) << r.w << "x" << r.h << "@" << r.hz;
}

TEST(IsVirtualOutput, KnowsTheDriversNames) {
  for (const char* name : {"DUMMY0", "DUMMY15", "VIRTUAL1", "VIRTUAL-1", "Virtual-1", "Virtual-12"})
    EXPECT_TRUE(isVirtualOutput(name)) << name;
  // The match is by prefix and letter case counts: "Virtual1" fails for want of the dash, and
  // "XDUMMY0" because the name doesn't start with the driver's.
  for (const char* name : {"eDP-1", "HDMI-1", "screen", "virtual-1", "Dummy0", "XDUMMY0", "Virtual1", ""})
    EXPECT_FALSE(isVirtualOutput(name)) << name;
}

// A driver over a list; Attach switches on the first one that is off at the right
// edge, Detach switches one off; calls are recorded.
class fakeDriver final : public Driver {
 public:
  std::vector<Monitor> list;
  // An error that is set makes its call fail until it is reset, so a test can break one step and
  // leave the others working.
  std::optional<base::Error> listError, attachError, detachError;
  std::vector<std::string> detached;

  base::Result<std::vector<Monitor>> Monitors() override {
    if (listError) return base::fail(*listError);
    return list;
  }
  base::Result<std::string> Attach() override {
    if (attachError) return base::fail(*attachError);
    // Starts as if a desktop 1920 wide were already there: the first display goes to X 1920, and a
    // second one to 1920 + 2560 = 4480.
    int edge = 1920;
    for (const Monitor& m : list)
      if (m.Attached) edge = std::max(edge, m.X + m.Width);
    for (Monitor& m : list)
      if (!m.Attached) {
        m = {m.Name, true, kWidth, kHeight, edge, 0};
        return m.Name;
      }
    return base::fail("all on");
  }
  base::Result<void> Detach(std::string_view name) override {
    // Recorded before the error is considered, so that attempts that fail are counted too.
    detached.emplace_back(name);
    if (detachError) return base::fail(*detachError);
    for (Monitor& m : list)
      if (m.Name == name) m = {m.Name, false, 0, 0, 0, 0};
    return {};
  }
};

// out must stay ahead of logger, which is initialised from it; the shared pointer lets the test
// read the text while the logger writes.
struct logged {
  std::shared_ptr<orbivane::testing::MemoryWriter> out = std::make_shared<orbivane::testing::MemoryWriter>();
  logging::Logger logger{out, ""};
};

TEST(VDisplaySnapshot, CountsTheAttachedOnesOrCarriesTheError) {
  fakeDriver d;
  EXPECT_EQ(Snapshot(d), proto::VDisplayState{});  // no driver: only the empty op is written
  d.list = {{"DUMMY1", true, 2560, 1440, 1920, 0}, {"DUMMY2", false}, {"DUMMY3", true, 2560, 1440, 4480, 0}};
  EXPECT_EQ(Snapshot(d), (proto::VDisplayState{"", 2, 3, "", {"DUMMY1", "DUMMY3"}}));
  // The list still holds three displays, yet the report must carry only the error, with both
  // counts at zero.
  d.listError = base::Error("读取显示配置失败: X 服务器没有 RandR 1.3");
  EXPECT_EQ(Snapshot(d), (proto::VDisplayState{"", 0, 0, "读取显示配置失败: X 服务器没有 RandR 1.3", {}}));
}

TEST(VDisplayApply, AddAttachesAndReportsWhat) {
  fakeDriver d;
  logged l;
  d.list = {{"DUMMY1", false}, {"DUMMY2", false}};
  Change c = Apply(d, proto::VDisplayAdd, &l.logger);
  EXPECT_EQ(c.Attached, "DUMMY1");
  EXPECT_THAT(c.Detached, IsEmpty());
  EXPECT_EQ(c.State, (proto::VDisplayState{"", 1, 2, "", {"DUMMY1"}}));
  EXPECT_THAT(l.out->text(), HasSubstr("[虚拟屏] 已接入 DUMMY1"));

  // DUMMY1 is still attached from the request above, so the failed one reports no new display but
  // a count of one.
  d.attachError = base::Error(std::string(kInstallHint));
  c = Apply(d, proto::VDisplayAdd, &l.logger);
  EXPECT_THAT(c.Attached, IsEmpty());
  EXPECT_EQ(c.State.Count, 1);  // the answer is still a snapshot
  EXPECT_THAT(l.out->text(), HasSubstr(std::string("[虚拟屏] 新增失败: ") + std::string(kInstallHint)));
}

TEST(VDisplayApply, RemoveTakesTheRightmost) {
  struct row {
    std::vector<Monitor> list;
    std::string gone;  // empty: nothing to remove
  };
  // The first two rows differ in list order and both lose DUMMY2, so position decides. The display
  // at -1920 shows that one left of the origin can be chosen, and in the tie the first listed
  // goes.
  const row rows[] = {
      {{{"DUMMY1", true, 2560, 1440, 1920, 0}, {"DUMMY2", true, 2560, 1440, 3840, 0}, {"DUMMY3", false}},
       "DUMMY2"},
      {{{"DUMMY2", true, 2560, 1440, 3840, 0}, {"DUMMY1", true, 2560, 1440, 1920, 0}}, "DUMMY2"},
      {{{"Virtual-1", true, 1920, 1080, -1920, 0}}, "Virtual-1"},
      {{{"DUMMY1", true, 2560, 1440, 1920, 0}, {"DUMMY2", true, 2560, 1440, 1920, 1440}}, "DUMMY1"},  // a tie
      {{{"DUMMY1", false}}, ""},
  };
  for (const row& r : rows) {
    fakeDriver d;
    logged l;
    d.list = r.list;
    const Change c = Apply(d, proto::VDisplayRemove, &l.logger);
    EXPECT_EQ(c.Detached, r.gone);
    if (r.gone.empty()) {
      // With nothing attached, Detach must not be called at all, not even with an empty name.
      EXPECT_THAT(d.detached, IsEmpty());
      EXPECT_THAT(l.out->text(), HasSubstr("[虚拟屏] 当前没有接入的虚拟屏"));
    } else {
      EXPECT_THAT(d.detached, ElementsAre(r.gone));
      EXPECT_THAT(l.out->text(), HasSubstr("[虚拟屏] 已移除 " + r.gone));
    }
    // The expected count comes from the fake's list after the call, so a state read before the
    // removal would fail here.
    EXPECT_EQ(c.State.Count, static_cast<int>(std::count_if(d.list.begin(), d.list.end(),
                                                            [](const Monitor& m) { return m.Attached; })));
  }
}

TEST(VDisplayApply, FailuresAreLoggedAndAnsweredWithASnapshot) {
  fakeDriver d;
  logged l;
  d.list = {{"DUMMY0", true, 1920, 1080, 0, 0}};
  // The driver refuses, so no display may be named as detached and the state still counts it.
  d.detachError = base::Error(std::string(kLastScreen));
  Change c = Apply(d, proto::VDisplayRemove, &l.logger);
  EXPECT_THAT(c.Detached, IsEmpty());
  EXPECT_EQ(c.State, (proto::VDisplayState{"", 1, 1, "", {"DUMMY0"}}));
  EXPECT_THAT(l.out->text(), HasSubstr("[虚拟屏] 移除 DUMMY0 失败: 不能摘掉最后一块屏幕"));

  // This breaks both the listing before the removal and the final snapshot: the first failure is
  // logged, the second is put in the report.
  d.listError = base::Error("boom");
  c = Apply(d, proto::VDisplayRemove, &l.logger);
  EXPECT_EQ(c.State.Err, "boom");
  EXPECT_THAT(l.out->text(), HasSubstr("[虚拟屏] 枚举失败: boom"));

  // Any other op, and no logger, change nothing.
  d.listError.reset();
  c = Apply(d, "replace", nullptr);
  EXPECT_THAT(c.Attached, IsEmpty());
  EXPECT_THAT(c.Detached, IsEmpty());
  // The one recorded attempt is the refused removal above; neither the failed listing nor the
  // unknown op reached Detach.
  EXPECT_EQ(d.detached.size(), 1u);
}

}  // namespace
}  // namespace orbivane::vdisplay
