// The session's clipboard synchronisation on a clipboard in memory and a clock that
// moves only when told: each tick is one step of the test.
#include "clipboard/sync.hpp"

#include "clipboard/testing/fake_clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orbivane::clipboard {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FakeClipboard;

// One side of a session: the sync on a fake clipboard, its sends kept.
class Side {
 public:
  Side() = default;
  ~Side() { stop(); }

  void start() {
    thread_ = std::jthread([this] {
      sync.Run(ctx);
      ended_ = true;
    });
    ASSERT_TRUE(clock.await_pending(1)) << "Run never reached its first wait";
  }
  void stop() {
    ctx.cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool ended() const { return ended_.load(); }

  // Moves the clock on by step, which reaches the next tick, and waits until that
  // tick is over (the sync waits for the one after, or it has ended).
  void tick(base::Duration step = kPollEvery) {
    const int reads = board->reads();
    clock.advance(step);
    ASSERT_TRUE(board->waitReads(reads + 1));
    awaitWaiting();
  }
  // Until Run waits for its next tick or has ended.
  void awaitWaiting() {
    for (int i = 0; i < 1000 && !ended_; ++i)
      if (clock.await_pending(1, 10ms)) return;
    ASSERT_TRUE(ended_) << "Run neither waits nor ended";
  }

  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  base::ManualClock clock;
  base::Context ctx = base::Context::background(clock).with_cancel();
  std::shared_ptr<FakeClipboard> board = std::make_shared<FakeClipboard>();
  // Replaces the plain send (which keeps the text and succeeds).
  std::function<base::Result<void>(std::string_view)> sendHook;
  Sync sync{board, [this](std::string_view text) -> base::Result<void> {
              {
                std::lock_guard lock(mu_);
                sent_.emplace_back(text);
              }
              return sendHook ? sendHook(text) : base::Result<void>{};
            }};

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

using Texts = std::vector<std::string>;

TEST(ClipboardSync, SendsEachNewTextOnceAtTheNextTick) {
  Side s;
  s.board->copy("there before the session");
  s.start();
  s.tick();
  EXPECT_EQ(s.sent(), Texts{}) << "the text from before the start is not sent";

  s.board->copy("first copy");
  const int reads = s.board->reads();
  s.clock.advance(kPollEvery - 1ms);
  EXPECT_EQ(s.board->reads(), reads) << "not before the tick";
  s.tick(1ms);
  EXPECT_EQ(s.sent(), Texts{"first copy"});

  s.board->copy("first copy");  // copied again
  s.tick();
  s.board->copy("");  // emptied, or a picture
  s.tick();
  s.board->copy("first copy");  // the previous text again
  s.tick();
  EXPECT_EQ(s.sent(), Texts{"first copy"});
  s.board->copy("second 中文 😀");
  s.tick();
  s.tick();
  EXPECT_EQ(s.sent(), (Texts{"first copy", "second 中文 😀"}));
}

TEST(ClipboardSync, AppliedTextIsNotSentBack) {
  Side s;
  s.start();
  s.sync.Apply("from the other side");
  EXPECT_EQ(s.board->text(), "from the other side");
  s.tick();
  s.tick();
  EXPECT_EQ(s.sent(), Texts{});

  // The text this side sent is not written again when it comes back.
  s.board->copy("ours");
  s.tick();
  ASSERT_EQ(s.sent(), Texts{"ours"});
  const int writes = s.board->writes();
  s.sync.Apply("ours");
  EXPECT_EQ(s.board->writes(), writes);
}

// A read that took the older text while the other side's text was applied does not
// send that older text back (a long read on a slow machine did, and replaced the copy
// on the other side).
TEST(ClipboardSync, AReadOverlappingAnApplyIsNoCopy) {
  Side s;
  s.board->copy("old");
  s.start();
  s.tick();
  s.board->duringRead([&] { s.sync.Apply("from the other side"); });
  s.tick();
  s.tick();
  EXPECT_EQ(s.sent(), Texts{});
  EXPECT_EQ(s.board->text(), "from the other side");
  s.board->copy("a copy of ours");
  s.tick();
  EXPECT_EQ(s.sent(), Texts{"a copy of ours"});
}

TEST(ClipboardSync, ApplyLeavesAlone) {
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"an empty text", ""},
      {"a text with a zero", "a\0b"s},
      {"a zero at the end", "ab\0"s},
      {"the text already there", "kept"},
  };
  for (const auto& c : cases) {
    Side s;
    s.sync.Apply("kept");
    const int writes = s.board->writes();
    s.sync.Apply(c.text);
    EXPECT_EQ(s.board->writes(), writes) << c.name << ": the clipboard was not touched";
    EXPECT_EQ(s.board->text(), "kept") << c.name;
  }
}

TEST(ClipboardSync, AFailedWriteIsTriedAgainWhenTheTextComesAgain) {
  Side s;
  s.board->copy("local");
  s.start();
  s.board->failWrites(true);
  s.sync.Apply("remote");
  EXPECT_EQ(s.board->text(), "local");
  s.board->failWrites(false);
  s.sync.Apply("remote");
  EXPECT_EQ(s.board->text(), "remote");
  s.tick();
  EXPECT_EQ(s.sent(), Texts{});
}

// A busy clipboard at the start must not make its older text look new later.
TEST(ClipboardSync, AFailedFirstReadSendsNothingOld) {
  Side s;
  s.board->copy("older text on the host");
  s.board->failReads(3);  // the first look and two ticks
  s.start();
  s.tick();
  s.tick();
  s.tick();  // the first read that works
  s.tick();
  EXPECT_EQ(s.sent(), Texts{});
  s.board->copy("copied in the session");
  s.tick();
  EXPECT_EQ(s.sent(), Texts{"copied in the session"});
}

TEST(ClipboardSync, ReadErrorsOnlySkipTheirTick) {
  Side s;
  s.start();
  s.board->copy("new");
  s.board->failReads(2);
  s.tick();
  s.tick();
  EXPECT_EQ(s.sent(), Texts{});
  s.tick();
  EXPECT_EQ(s.sent(), Texts{"new"});
}

TEST(ClipboardSync, ATextEndsAtItsFirstZero) {
  Side s;
  s.start();
  s.board->copy("ab\0cd"s);
  s.tick();
  s.board->copy("ab");  // the same text as far as the sync is concerned
  s.tick();
  s.board->copy("\0hidden"s);  // nothing before the zero: no text
  s.tick();
  EXPECT_EQ(s.sent(), Texts{"ab"});
}

TEST(ClipboardSync, AFailedSendEndsRunButNotApply) {
  Side s;
  s.sendHook = [](std::string_view) -> base::Result<void> { return base::fail("write failed"); };
  s.start();
  s.board->copy("lost");
  s.tick();
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(s.sent(), Texts{"lost"});
  s.sync.Apply("still applied");
  EXPECT_EQ(s.board->text(), "still applied");
}

TEST(ClipboardSync, RunEndsWithItsContext) {
  Side s;
  s.start();
  s.ctx.cancel();
  s.stop();
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(s.clock.pending(), 0u) << "the ticker is stopped";
}

// The send happens outside the lock: a send stuck on a slow connection does not hold
// up the text arriving from the other side.
TEST(ClipboardSync, AStalledSendDoesNotBlockApply) {
  Side s;
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  s.sendHook = [&, releaseFuture](std::string_view) -> base::Result<void> {
    entered.set_value();
    releaseFuture.wait();
    return {};
  };
  s.start();
  s.board->copy("slow to send");
  const int reads = s.board->reads();
  s.clock.advance(kPollEvery);
  ASSERT_TRUE(s.board->waitReads(reads + 1));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  auto apply = std::async(std::launch::async, [&] { s.sync.Apply("arrived meanwhile"); });
  const bool done = apply.wait_for(5s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(done) << "Apply waited behind the send";
  EXPECT_EQ(s.board->text(), "arrived meanwhile");
  // The applied text is the last one seen: the next tick sends nothing more.
  s.awaitWaiting();
  s.tick();
  EXPECT_EQ(s.sent(), Texts{"slow to send"});
}

}  // namespace
}  // namespace orbivane::clipboard
