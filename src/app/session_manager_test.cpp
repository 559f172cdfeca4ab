/*
 * Drives sessionManager through its public calls, with in-memory viewers in place of windows and a
 * server address where a dial fails. The Manager fixture fills a sessionEnv whose functions read
 * the fixture's own members, and its window opener blocks until the fake viewer is closed, as a
 * real window would. Sessions progress on the manager's tasks, so tests poll list, anyActive or
 * the log text for outcomes instead of expecting them right after a call.
 */
#include "app/session_manager.hpp"

#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace orbivane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A window that lives until it is closed; it remembers its titles.
class fakeViewer final : public viewer {
 public:
  void Present(const codec::Picture&) override {}
  void SetTitle(std::string_view t) override {
    std::lock_guard lock(mu);
    titles.emplace_back(t);
  }
  void Focus() override { focused = true; }
  void Close() override {
    // Set under the mutex that runUntilClosed waits with, so a Close that comes before the wait
    // starts is still seen by its predicate.
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  void runUntilClosed() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed; });
  }
  std::vector<std::string> allTitles() {
    std::lock_guard lock(mu);
    return titles;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Atomic because Focus sets it without taking mu.
  std::atomic<bool> focused{false};
  std::vector<std::string> titles;
};

struct Manager {
  Manager() {
    // Reads server at each call, so the lambda needs the fixture to stay where it is for as long
    // as the manager runs.
    env.Config = [this] {
      config c;
      c.Server = server;
      return c;
    };
    env.Logger = std::make_shared<logging::Logger>(log, "");
    env.Sink = log;
    env.RunContext = [this] { return ctx; };
    env.OpenViewer = [this](std::string_view, ui::InputSink*, std::function<void(std::shared_ptr<viewer>)> ready) {
      auto v = std::make_shared<fakeViewer>();
      {
        // The lock covers only the list. Held across runUntilClosed, it would make a test that
        // locks mu to look at viewers wait until the window closed.
        std::lock_guard lock(mu);
        viewers.push_back(v);
      }
      ready(v);
      v->runUntilClosed();
      return base::Result<void>{};
    };
    mgr = std::make_unique<sessionManager>(env);
  }
  ~Manager() {
    // The order matters: the manager's destructor waits for its tasks, and those still use ctx,
    // the viewers and the log through the lambdas above, so it has to finish before the members
    // go.
    ctx.cancel();
    mgr.reset();
  }
  bool eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Tests the predicate before the clock, so it runs at least once; false means 10 seconds
    // passed without it holding.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  orbivane::testing::TempHome home;
  std::string server = "http://127.0.0.1:1";  // nothing answers
  base::Context ctx = base::Context::background().with_cancel();
  std::shared_ptr<orbivane::testing::MemoryWriter> log = std::make_shared<orbivane::testing::MemoryWriter>();
  sessionEnv env;
  std::mutex mu;
  std::vector<std::shared_ptr<fakeViewer>> viewers;
  std::unique_ptr<sessionManager> mgr;
};

// A close that comes while the window is still being made stops that session: its
// window closes as soon as it exists and nothing is dialled.
TEST(SessionManager, ACloseBeforeTheWindowExistsStillStopsTheSession) {
  Manager m;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false, entered = false;
  auto opened = m.env.OpenViewer;
  m.env.OpenViewer = [&](std::string_view title, ui::InputSink* sink, std::function<void(std::shared_ptr<viewer>)> ready) {
    {
      std::unique_lock lock(gateMu);
      // One condition variable serves both directions: the test waits for entered, this thread for
      // open, each with its own predicate.
      entered = true;
      gateCv.notify_all();
      gateCv.wait(lock, [&] { return open; });
    }
    return opened(title, sink, std::move(ready));
  };
  // The manager keeps its own copy of the environment, so a changed opener takes effect only in a
  // newly built one.
  m.mgr = std::make_unique<sessionManager>(m.env);
  auto id = m.mgr->Connect("111222333", "pw");
  ASSERT_TRUE(id);
  {
    std::unique_lock lock(gateMu);
    // From here the opener is known to be running and held at the gate, so the close below falls
    // before any viewer exists.
    ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return entered; }));
  }
  EXPECT_TRUE(m.mgr->CloseSession(*id));
  {
    std::lock_guard lock(gateMu);
    open = true;
    gateCv.notify_all();
  }
  ASSERT_TRUE(m.eventually([&] { return m.mgr->list().empty(); }));
  std::lock_guard lock(m.mu);
  ASSERT_EQ(m.viewers.size(), 1u);
  EXPECT_TRUE(m.viewers[0]->closed);
  // A failed dial would log this text, as AFailedConnectShowsWhyThenGoes expects.
  EXPECT_EQ(m.log->text().find("连接 111222333 失败"), std::string::npos) << m.log->text();
}

TEST(SessionManager, RowsComeInTheOrderTheyWereOpened) {
  Manager m;
  // Eleven sessions tell opening order from text order: sorted as strings, s10 and s11 would come
  // right after s1.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(m.mgr->Connect("111222333", "pw"));
  std::vector<std::string> ids;
  for (const auto& row : m.mgr->list()) ids.push_back(row.ID);
  EXPECT_THAT(ids, ::testing::ElementsAre("s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11"));
  m.mgr->closeAll();
}

TEST(SessionManager, CodesAreDigitsOnly) {
  EXPECT_EQ(digitsOf("123 456-789"), "123456789");
  // The full-width digits are multi-byte UTF-8 with no byte in the ASCII digit range, so only the
  // plain 3 is kept.
  EXPECT_EQ(digitsOf("１２3ab"), "3");
  Manager m;
  // "abc" has no digits and so counts as an empty code, refused with the same text as an empty
  // password.
  EXPECT_EQ(m.mgr->Connect("abc", "pw").error().text(), "请输入对方设备码和连接密码");
  EXPECT_EQ(m.mgr->Connect("123", "").error().text(), "请输入对方设备码和连接密码");
}

TEST(SessionManager, DurationsAreMinutesAndSeconds) {
  struct Case {
    base::Duration d;
    // 1500ms gives 00:01, so part seconds are cut off; rounding would give 00:02.
    const char* want;
  } cases[] = {{0s, "00:00"}, {59s, "00:59"}, {61min + 5s, "61:05"}, {75min, "75:00"}, {1500ms, "00:01"}};
  for (const auto& c : cases) EXPECT_EQ(sessionDuration(c.d), c.want);
}

TEST(SessionManager, AFailedConnectShowsWhyThenGoes) {
  Manager m;
  auto s1 = m.mgr->Connect("111 222 333", "pw");
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1, "s1");
  ASSERT_TRUE(m.eventually([&] {
    auto list = m.mgr->list();
    // The failed entry stays listed for a few seconds, long enough for a poll every 10ms to catch
    // this state.
    return list.size() == 1 && list[0].State == "连接失败";
  }));
  auto row = m.mgr->list().at(0);
  EXPECT_EQ(row.Code, "111222333");
  EXPECT_EQ(row.Alias, "111222333");
  EXPECT_EQ(row.Duration, "00:00");
  // The controller session exists but never connected: its own error comes through.
  EXPECT_EQ(m.mgr->TogglePrivacy("s1", true).error().text(), "会话尚未建立");
  // After 3 seconds the window closes and the entry leaves.
  ASSERT_TRUE(m.eventually([&] { return m.mgr->list().empty(); }));
  std::lock_guard lock(m.mu);
  ASSERT_EQ(m.viewers.size(), 1u);
  const auto titles = m.viewers[0]->allTitles();
  EXPECT_EQ(titles.front(), "正在连接 111222333 …");
  // Only the start is compared, because the text after the colon is the reason for the failed
  // dial.
  EXPECT_THAT(titles.back(), StartsWith("连接失败 - 连不上服务端 http://127.0.0.1:1："));
  EXPECT_NE(m.log->text().find("连接 111222333 失败: "), std::string::npos);
}

TEST(SessionManager, IdsCountUpAndClosingRemoves) {
  Manager m;
  // The same code three times makes three sessions: ids count calls, not devices.
  for (const char* want : {"s1", "s2", "s3"}) EXPECT_EQ(*m.mgr->Connect("123456789", "pw"), want);
  EXPECT_TRUE(m.mgr->CloseSession("s2"));
  EXPECT_FALSE(m.mgr->CloseSession("s9"));
  EXPECT_FALSE(m.mgr->FocusSession("s9"));
  // s2 has been closed, yet its number is not given out again.
  EXPECT_EQ(*m.mgr->Connect("123456789", "pw"), "s4");
  EXPECT_EQ(m.mgr->TogglePrivacy("s9", true).error().text(), "会话已结束");
  EXPECT_EQ(m.mgr->SendFile("s9", "/x").error().text(), "会话已结束");
  m.mgr->closeAll();
  // closeAll may return before the sessions have ended, hence the poll.
  ASSERT_TRUE(m.eventually([&] { return !m.mgr->anyActive(); }));
}

}  // namespace
}  // namespace orbivane::app
