#include "server/notices.hpp"

#include "tests/support/env.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace orbivane::server {
namespace {

using namespace std::chrono_literals;

// What a watcher was handed, waited for with a bound.
class Received {
 public:
  void add(const Notice& n) {
    std::lock_guard lock(mu_);
    got_.push_back(n);
    cv_.notify_all();
  }
  // The first n notices once they are there; fewer when they did not come.
  std::vector<Notice> await(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notice> got_;
};

// A server and a command, each with its own connection to one database file.
struct TwoProcesses {
  testing::TempDir dir;
  std::unique_ptr<Store> server_db = open();
  std::unique_ptr<Store> command_db = open();
  base::ManualClock clock;
  Log log;
  std::unique_ptr<Notices> command = NewPolledNotices(*command_db, clock, log);
  std::unique_ptr<Notices> server = NewPolledNotices(*server_db, clock, log);
  Received received;

  std::unique_ptr<Store> open() {
    auto s = Store::Open((dir.path() / "server.db").string());
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }
  void watch() {
    ASSERT_TRUE(server->Watch([this](const Notice& n) { received.add(n); }));
  }
  // One round of the watcher's polling.
  void round() {
    ASSERT_TRUE(clock.await_pending(1));
    clock.advance(250ms);
  }
};

TEST(PolledNotices, ReachTheWatcherInTheNextRoundAndOnlyNewOnes) {
  TwoProcesses p;
  ASSERT_TRUE(p.command->Publish({std::string(kDeviceRemoved), 1}));  // before watching: not handed on
  p.watch();
  ASSERT_TRUE(p.command->Publish({std::string(kDeviceRemoved), 7}));
  ASSERT_TRUE(p.command->Publish({"other", 8}));
  p.round();
  const auto got = p.received.await(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, kDeviceRemoved);
  EXPECT_EQ(got[0].subject, 7);
  EXPECT_EQ(got[1].kind, "other");
  EXPECT_EQ(got[1].subject, 8);
}

TEST(PolledNotices, OwnPublishIsHandedOnWithoutWaitingForTheRound) {
  TwoProcesses p;
  p.watch();
  ASSERT_TRUE(p.server->Publish({std::string(kDeviceRemoved), 3}));
  const auto got = p.received.await(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, 3);
}

TEST(PolledNotices, OldNoticesArePrunedAndLaterOnesStillArrive) {
  TwoProcesses p;
  p.watch();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(p.command->Publish({std::string(kDeviceRemoved), i}));
  p.round();
  ASSERT_EQ(p.received.await(3).size(), 3u);

  // Past the keep time the rows go, and the emptied table must not hand out the old
  // ids again: the watcher would take them for notices it has seen.
  ASSERT_TRUE(p.clock.await_pending(1));
  p.clock.advance(2min);
  ASSERT_TRUE(testing::eventually([&] {
    auto rows = p.command_db->NoticesAfter(0, 10);
    return rows && rows->empty();
  }));
  ASSERT_TRUE(p.command->Publish({std::string(kDeviceRemoved), 4}));
  p.round();
  const auto got = p.received.await(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].subject, 4);
}

}  // namespace
}  // namespace orbivane::server
