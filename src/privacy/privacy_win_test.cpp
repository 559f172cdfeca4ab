/*
 * Tests the build without an overlay: NewOverlay fails and leaves the cover without a window, and
 * a Shield given that factory logs the reason and sends the controller no notice.
 */
#include "privacy/privacy.hpp"

#include "tests/support/memory_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orbivane::privacy {
namespace {

using ::testing::HasSubstr;

TEST(Overlay, ThisBuildHasNoneAndTheSessionLogsWhy) {
  auto cover = std::make_shared<screen::Cover>();
  auto overlay = NewOverlay([] {}, cover);
  ASSERT_FALSE(overlay);
  EXPECT_EQ(overlay.error().text(), "此版本尚未提供隐私屏");
  EXPECT_EQ(cover->Window(), 0u);

  auto out = std::make_shared<testing::MemoryWriter>();
  int notices = 0;
  Shield shield([&](std::function<void()> onExit) { return NewOverlay(std::move(onExit), cover); },
                [&](std::span<const std::uint8_t>) -> base::Result<void> {
                  ++notices;
                  return {};
                },
                std::make_shared<logging::Logger>(out, ""));
  shield.Set(true);
  // Hiding and closing after the failed Set(true) must work with no overlay to act on.
  shield.Set(false);
  shield.Close();
  EXPECT_THAT(out->text(), HasSubstr("[隐私屏] 创建遮挡层失败: 此版本尚未提供隐私屏"));
  EXPECT_EQ(notices, 0);
}

}  // namespace
}  // namespace orbivane::privacy
