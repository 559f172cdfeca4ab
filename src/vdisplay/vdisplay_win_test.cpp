/*
 * Drives the driver from New directly and then through Apply, expecting the same unavailable text
 * from each request, zero counts in the reported state and a log line for the failure.
 */
#include "vdisplay/vdisplay.hpp"

#include "tests/support/memory_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orbivane::vdisplay {
namespace {

using ::testing::HasSubstr;

TEST(Driver, ThisBuildHasNoneAndEveryRequestReportsIt) {
  auto driver = New();
  ASSERT_NE(driver, nullptr);
  auto list = driver->Monitors();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "此版本尚未提供虚拟显示器");
  auto attached = driver->Attach();
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().text(), "此版本尚未提供虚拟显示器");
  auto detached = driver->Detach("DUMMY0");
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().text(), "此版本尚未提供虚拟显示器");

  auto out = std::make_shared<orbivane::testing::MemoryWriter>();
  logging::Logger logger{out, ""};
  // Both operations write to one logger, so the log checks after the loop search the joined text
  // of the two passes; the streamed op names the pass that failed.
  for (std::string_view op : {proto::VDisplayAdd, proto::VDisplayRemove}) {
    const Change change = Apply(*driver, op, &logger);
    EXPECT_EQ(change.State.Err, "此版本尚未提供虚拟显示器") << op;
    EXPECT_EQ(change.State.Count, 0) << op;
    EXPECT_EQ(change.State.Total, 0) << op;
    EXPECT_TRUE(change.Attached.empty() && change.Detached.empty()) << op;
  }
  EXPECT_THAT(out->text(), HasSubstr("[虚拟屏] 新增失败: 此版本尚未提供虚拟显示器"));
  EXPECT_THAT(out->text(), HasSubstr("[虚拟屏] 枚举失败: 此版本尚未提供虚拟显示器"));
}

}  // namespace
}  // namespace orbivane::vdisplay
