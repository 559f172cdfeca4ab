#include "server/relay_hub.hpp"

#include "server/crypto.hpp"
#include "server/refusal.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

namespace orbivane::server {
namespace {

using namespace std::chrono_literals;

struct FakePeer : RelayPeer {
  int wakes = 0, resumes = 0, shutdowns = 0;
  void Wake() override { ++wakes; }
  void ResumeReading() override { ++resumes; }
  void Shutdown(std::string_view) override { ++shutdowns; }
};

RelayMessage message(std::string_view text) {
  RelayMessage m;
  auto room = m.bytes.prepare(text.size());
  if (!text.empty()) std::memcpy(room.data(), text.data(), text.size());
  m.bytes.commit(text.size());
  return m;
}

std::string bytes(const RelayMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size());
}

int status(const base::Error& e) {
  const Refusal* r = base::find<Refusal>(e);
  return r ? r->status : 0;
}

class RelayHubTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitCrypto()); }

  base::ManualClock clock_;
  RelayHub hub_{RelayOptions{1000, 1s}, clock_};
};

TEST_F(RelayHubTest, BufferGrowsWithoutLosingBytes) {
  RelayBuffer b;
  auto first = b.prepare(3);
  std::memcpy(first.data(), "abc", 3);
  b.commit(3);
  auto more = b.prepare(100000);
  std::memset(more.data(), 'x', more.size());
  b.commit(more.size());
  ASSERT_EQ(b.size(), 100003u);
  EXPECT_EQ(std::memcmp(b.data(), "abcxx", 5), 0);
  b.consume(2);
  EXPECT_EQ(b.size(), 100001u);
  EXPECT_EQ(b.data()[0], 'c');
}

TEST_F(RelayHubTest, HeldMessagesGoOutInOrderWhenTheOtherSideAttaches) {
  auto created = hub_.Create(7, "uid-1").value();
  auto host = std::make_shared<FakePeer>();
  auto ctl = std::make_shared<FakePeer>();
  auto s = hub_.JoinHost(created.session_id, 7);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Attach(Role::kHost, host));
  for (const char* m : {"one", "two", "three"}) EXPECT_TRUE((*s)->Push(Role::kHost, message(m)));
  EXPECT_EQ(ctl->wakes, 0);

  auto c = hub_.JoinController(created.session_id, created.token, 7, "uid-1");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Attach(Role::kController, ctl));
  EXPECT_EQ(ctl->wakes, 1);
  RelayMessage out;
  for (const char* want : {"one", "two", "three"}) {
    ASSERT_EQ((*c)->Pull(Role::kController, out), RelaySession::Pulled::kMessage);
    EXPECT_EQ(bytes(out), want);
    (*c)->Written(Role::kController, std::move(out));
  }
  EXPECT_EQ((*c)->Pull(Role::kController, out), RelaySession::Pulled::kIdle);
  // Idle again: the next message wakes the writer once more.
  EXPECT_TRUE((*c)->Push(Role::kHost, message("four")));
  EXPECT_EQ(ctl->wakes, 2);
}

TEST_F(RelayHubTest, AFullPipeStopsItsReaderUntilDrainedByHalf) {
  auto created = hub_.Create(7, "").value();
  auto host = std::make_shared<FakePeer>();
  auto ctl = std::make_shared<FakePeer>();
  auto s = *hub_.JoinHost(created.session_id, 7);
  ASSERT_TRUE(s->Attach(Role::kHost, host));
  EXPECT_TRUE(s->Push(Role::kHost, message(std::string(450, 'a'))));
  EXPECT_FALSE(s->Push(Role::kHost, message(std::string(450, 'b'))));  // 2 x (450 + overhead) >= 1000
  ASSERT_TRUE(hub_.JoinController(created.session_id, created.token, std::nullopt, ""));
  ASSERT_TRUE(s->Attach(Role::kController, ctl));

  RelayMessage out;
  ASSERT_EQ(s->Pull(Role::kController, out), RelaySession::Pulled::kMessage);
  s->Written(Role::kController, std::move(out));
  EXPECT_EQ(host->resumes, 0);  // still above half of the limit
  ASSERT_EQ(s->Pull(Role::kController, out), RelaySession::Pulled::kMessage);
  s->Written(Role::kController, std::move(out));
  EXPECT_EQ(host->resumes, 1);
}

TEST_F(RelayHubTest, LeavingSideIsDrainedBeforeTheOtherIsClosed) {
  auto created = hub_.Create(7, "").value();
  auto host = std::make_shared<FakePeer>();
  auto ctl = std::make_shared<FakePeer>();
  auto s = *hub_.JoinHost(created.session_id, 7);
  ASSERT_TRUE(hub_.JoinController(created.session_id, created.token, std::nullopt, ""));
  ASSERT_TRUE(s->Attach(Role::kHost, host));
  ASSERT_TRUE(s->Attach(Role::kController, ctl));
  EXPECT_TRUE(s->Push(Role::kHost, message("last words")));
  EXPECT_TRUE(s->Push(Role::kController, message("never delivered")));
  s->Leave(Role::kHost);
  EXPECT_EQ(hub_.Count(), 0u);

  RelayMessage out;
  ASSERT_EQ(s->Pull(Role::kController, out), RelaySession::Pulled::kMessage);
  EXPECT_EQ(bytes(out), "last words");
  s->Written(Role::kController, std::move(out));
  EXPECT_EQ(s->Pull(Role::kController, out), RelaySession::Pulled::kClose);
  EXPECT_EQ(s->Pull(Role::kHost, out), RelaySession::Pulled::kClose);
  EXPECT_FALSE(s->Push(Role::kController, message("late")));
  EXPECT_FALSE(s->Attach(Role::kController, ctl));
}

TEST_F(RelayHubTest, UnpairedSessionsExpirePairedOnesDoNot) {
  auto lonely = hub_.Create(7, "").value();
  auto host = std::make_shared<FakePeer>();
  auto s = *hub_.JoinHost(lonely.session_id, 7);
  ASSERT_TRUE(s->Attach(Role::kHost, host));

  auto paired = hub_.Create(8, "").value();
  auto h2 = std::make_shared<FakePeer>();
  auto c2 = std::make_shared<FakePeer>();
  auto p = *hub_.JoinHost(paired.session_id, 8);
  ASSERT_TRUE(hub_.JoinController(paired.session_id, paired.token, 8, ""));
  ASSERT_TRUE(p->Attach(Role::kHost, h2));
  ASSERT_TRUE(p->Attach(Role::kController, c2));

  clock_.advance(2s);
  EXPECT_EQ(host->shutdowns, 1);
  EXPECT_EQ(h2->shutdowns + c2->shutdowns, 0);
  auto late = hub_.JoinController(lonely.session_id, lonely.token, 7, "");
  ASSERT_FALSE(late);
  EXPECT_EQ(status(late.error()), 401);
  EXPECT_EQ(hub_.Count(), 1u);
}

TEST_F(RelayHubTest, JoinRefusals) {
  auto created = hub_.Create(7, "uid-1").value();
  struct Case {
    const char* name;
    std::function<base::Result<std::shared_ptr<RelaySession>>()> join;
    int status;
  } cases[] = {
      {"host of another device", [&] { return hub_.JoinHost(created.session_id, 8); }, 403},
      {"host of an unknown session", [&] { return hub_.JoinHost("nope", 7); }, 403},
      {"wrong token", [&] { return hub_.JoinController(created.session_id, "x", 7, "uid-1"); }, 401},
      {"unknown session", [&] { return hub_.JoinController("nope", created.token, 7, "uid-1"); }, 401},
      {"other device id", [&] { return hub_.JoinController(created.session_id, created.token, 8, "uid-1"); },
       403},
      {"other client", [&] { return hub_.JoinController(created.session_id, created.token, 7, "uid-2"); },
       403},
      {"first host", [&] { return hub_.JoinHost(created.session_id, 7); }, 0},
      {"second host", [&] { return hub_.JoinHost(created.session_id, 7); }, 409},
      {"first controller", [&] { return hub_.JoinController(created.session_id, created.token, 7, "uid-1"); },
       0},
      {"second controller", [&] { return hub_.JoinController(created.session_id, created.token, 7, ""); },
       409},
  };
  for (const auto& c : cases) {
    auto r = c.join();
    EXPECT_EQ(r ? 0 : status(r.error()), c.status) << c.name;
  }
}

// The shared database, as two servers see it.
class MemoryDirectory : public RelayDirectory {
 public:
  base::Result<void> Put(const Entry& e) override {
    std::lock_guard lock(mu_);
    entries_[e.session_id] = e;
    return {};
  }
  base::Result<std::optional<Entry>> Take(const std::string& id) override {
    std::lock_guard lock(mu_);
    ++takes;
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::optional<Entry>();
    Entry e = std::move(it->second);
    entries_.erase(it);
    return std::optional<Entry>(std::move(e));
  }

  int takes = 0;

 private:
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

TEST_F(RelayHubTest, SessionsMadeOnOneServerAreJoinedOnAnother) {
  MemoryDirectory shared;
  RelayHub resolving(RelayOptions{1000, 10s, &shared}, clock_);
  RelayHub meeting(RelayOptions{1000, 10s, &shared}, clock_);
  auto created = resolving.Create(7, "uid-1").value();
  EXPECT_EQ(resolving.Count(), 0u);  // the other side's server holds it, not this one

  auto ctl = meeting.JoinController(created.session_id, created.token, 7, "uid-1");
  ASSERT_TRUE(ctl) << ctl.error().text();
  auto host = meeting.JoinHost(created.session_id, 7);
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ(host->get(), ctl->get());
  EXPECT_EQ(meeting.Count(), 1u);
  auto h = std::make_shared<FakePeer>(), c = std::make_shared<FakePeer>();
  ASSERT_TRUE((*host)->Attach(Role::kHost, h));
  ASSERT_TRUE((*ctl)->Attach(Role::kController, c));
  (*host)->Leave(Role::kHost);
  (*ctl)->Leave(Role::kController);
  // Over is over: the directory handed the session out once.
  for (RelayHub* hub : {&meeting, &resolving}) {
    auto again = hub->JoinHost(created.session_id, 7);
    ASSERT_FALSE(again);
    EXPECT_EQ(status(again.error()), 403);
  }

  // A session that nobody joined in time is not admitted anywhere.
  auto late = resolving.Create(7, "").value();
  clock_.set_wall(clock_.wall_now() + 11s);
  auto refused = meeting.JoinController(late.session_id, late.token, 7, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(status(refused.error()), 401);

  // What cannot be a session id is not even looked up.
  const int takes = shared.takes;
  for (const std::string& id :
       {std::string("ab\0cd", 5), std::string("NOPE"), std::string(65, 'a'), std::string()})
    EXPECT_EQ(status(meeting.JoinHost(id, 7).error()), 403);
  EXPECT_EQ(shared.takes, takes);

  // One taken with time left keeps only that time.
  auto taken = resolving.Create(8, "").value();
  clock_.set_wall(clock_.wall_now() + 6s);
  auto lonely = meeting.JoinHost(taken.session_id, 8);
  ASSERT_TRUE(lonely);
  auto waiting = std::make_shared<FakePeer>();
  ASSERT_TRUE((*lonely)->Attach(Role::kHost, waiting));
  clock_.advance(3s);
  EXPECT_EQ(waiting->shutdowns, 0);
  clock_.advance(2s);
  EXPECT_EQ(waiting->shutdowns, 1);
}

}  // namespace
}  // namespace orbivane::server
