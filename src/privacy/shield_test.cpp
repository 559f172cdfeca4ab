/*
 * Tests how Shield drives an overlay, without a real display. Fixture gives the shield a factory,
 * a notice callback and a logger that all write to memory. Set and Close calls then appear as
 * words in one ordered log, while the test fires the saved exit callback to act as the hot key.
 * Everything runs on the test's own thread, so results can be checked without waiting.
 */
#include "privacy/privacy.hpp"

#include "proto/privacy.hpp"
#include "tests/support/memory_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbivane::privacy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Records what the shield does with its overlays; the test plays the hot key.
struct Calls {
  std::vector<std::string> log;
  // The callback the shield passed to its factory; it stays callable after the overlay is closed.
  std::function<void()> onExit;
  int made = 0;
};

class fakeOverlay final : public Overlay {
 public:
  explicit fakeOverlay(Calls& c) : c_(c) {}
  void Show() override { c_.log.push_back("show"); }
  void Hide() override { c_.log.push_back("hide"); }
  void Close() override { c_.log.push_back("close"); }

 private:
  Calls& c_;
};

// The shield must stay the last member: it is destroyed first, and its destructor closes the
// overlay, which still writes to calls.
struct Fixture {
  Calls calls;
  bool fail = false;
  std::shared_ptr<testing::MemoryWriter> out = std::make_shared<testing::MemoryWriter>();
  std::vector<base::Bytes> notices;
  Shield shield{[this](std::function<void()> onExit) -> base::Result<std::unique_ptr<Overlay>> {
                  // Fails before counting, so made counts only overlays that were really created.
                  if (fail) return base::fail("no display");
                  ++calls.made;
                  calls.onExit = std::move(onExit);
                  return std::unique_ptr<Overlay>(std::make_unique<fakeOverlay>(calls));
                },
                [this](std::span<const std::uint8_t> f) -> base::Result<void> {
                  notices.emplace_back(f.begin(), f.end());
                  return {};
                },
                std::make_shared<logging::Logger>(out, "")};
};

TEST(Shield, MadeOnceShownAndHiddenAndTheHotKeyTellsTheController) {
  Fixture f;
  f.shield.Set(false);  // nothing to hide yet
  EXPECT_EQ(f.calls.made, 0);
  f.shield.Set(true);
  f.shield.Set(false);
  f.shield.Set(true);
  EXPECT_EQ(f.calls.made, 1);
  EXPECT_THAT(f.calls.log, ElementsAre("show", "hide", "show"));
  EXPECT_THAT(f.out->text(), HasSubstr("[隐私屏] 遮挡层已显示"));
  EXPECT_TRUE(f.notices.empty());  // requests are not answered

  f.calls.onExit();
  // The last hide comes from the shield itself, which calls Hide again when the key is reported.
  EXPECT_THAT(f.calls.log, ElementsAre("show", "hide", "show", "hide"));
  EXPECT_THAT(f.out->text(), HasSubstr("[隐私屏] 本机用户按热键收起遮挡"));
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_EQ(f.notices[0][3], proto::TypePrivacy);
  EXPECT_EQ(proto::DecodePrivacy(f.notices[0]), false);

  f.shield.Set(true);  // the same overlay again
  EXPECT_EQ(f.calls.made, 1);
}

TEST(Shield, AfterCloseNoCallOrKeyReachesAnything) {
  Fixture f;
  f.shield.Set(true);
  f.shield.Close();
  EXPECT_THAT(f.calls.log, ElementsAre("show", "close"));
  // The closed flag stops this before any hide, log line or notice.
  f.calls.onExit();  // a key that came late
  f.shield.Set(true);
  f.shield.Set(false);
  f.shield.Close();
  EXPECT_THAT(f.calls.log, ElementsAre("show", "close"));
  EXPECT_EQ(f.calls.made, 1);
  EXPECT_TRUE(f.notices.empty());
  EXPECT_THAT(f.out->text(), Not(HasSubstr("本机用户")));
}

TEST(Shield, AFailedOverlayIsLoggedAndTriedAgain) {
  Fixture f;
  f.fail = true;
  f.shield.Set(true);
  EXPECT_THAT(f.out->text(), HasSubstr("[隐私屏] 创建遮挡层失败: no display"));
  EXPECT_THAT(f.out->text(), Not(HasSubstr("遮挡层已显示")));
  f.fail = false;
  // The failed attempt stored no overlay, so this Set calls the factory again.
  f.shield.Set(true);
  EXPECT_EQ(f.calls.made, 1);
  EXPECT_THAT(f.calls.log, ElementsAre("show"));
}

}  // namespace
}  // namespace orbivane::privacy
