/*
 * Drives a RelayHub and its sessions in one process, with a hand-moved clock and fake peers
 * instead of sockets, so holding, pairing, expiry and refusal can be checked step by step. A
 * typical test creates a session, joins host and controller by its id, attaches a FakePeer, then
 * moves messages with Push on one side and Pull followed by Written on the other. Joining claims a
 * side; attaching supplies the peer that the session wakes, resumes or shuts down. Time passes
 * only when a test moves the clock, and a MemoryDirectory shared by two hubs stands for the
 * database between servers.
 */
#include "server/relay_hub.hpp"

#include "server/crypto.hpp"
#include "server/metrics.hpp"
#include "server/refusal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace orbivane::server {
namespace {

using namespace std::chrono_literals;

// Counts the callbacks instead of doing any I/O, so a test can tell one wake from several. The
// counters are plain ints: a peer must not be called from two threads at once.
struct FakePeer : RelayPeer {
  int wakes = 0, resumes = 0, shutdowns = 0;
  void Wake() override { ++wakes; }
  void ResumeReading() override { ++resumes; }
  void Shutdown(std::string_view) override { ++shutdowns; }
};

// Fills a message in the three steps RelayBuffer expects: prepare reserves room, the copy fills
// it, commit makes that many bytes content. Empty text skips the copy, because memcpy must not get
// a null pointer even for zero bytes.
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

// Looks for a Refusal inside the error and returns its HTTP status; 0 means the error carries
// none.
int status(const base::Error& e) {
  const Refusal* r = base::find<Refusal>(e);
  return r ? r->status : 0;
}

// Sets the two limits most tests depend on and leaves the rest at their defaults. Tests that need
// a cap or a trim interval set those on the returned object before building their own hub.
RelayOptions options(std::size_t hold_bytes, base::Duration pair_timeout) {
  RelayOptions o;
  o.hold_bytes = hold_bytes;
  o.pair_timeout = pair_timeout;
  return o;
}

// clock_ must stay declared before hub_: members are built in order and destroyed in reverse, so
// the clock exists for the hub's whole life. The limits are small, 1000 held bytes and one second
// to pair, so a few messages or one advance reach them.
class RelayHubTest : public ::testing::Test {
 protected:
  // Runs before each test body, so crypto is ready before the first Create. A fatal failure here
  // makes gtest skip the body.
  void SetUp() override { ASSERT_TRUE(InitCrypto()); }

  base::ManualClock clock_;
  RelayHub hub_{options(1000, 1s), clock_};
};

TEST_F(RelayHubTest, BufferGrowsWithoutLosingBytes) {
  RelayBuffer b;
  auto first = b.prepare(3);
  std::memcpy(first.data(), "abc", 3);
  b.commit(3);
  // Asks for far more room than three bytes needed, so the buffer has to grow while it holds
  // content. Afterwards 3 + 100000 = 100003 bytes must be there, with "abc" still in front.
  auto more = b.prepare(100000);
  std::memset(more.data(), 'x', more.size());
  b.commit(more.size());
  ASSERT_EQ(b.size(), 100003u);
  EXPECT_EQ(std::memcmp(b.data(), "abcxx", 5), 0);
  // Consuming takes bytes off the front: 100003 - 2 = 100001 remain, and data() now starts at the
  // third byte.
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
  // No controller has joined yet, so these are held in the session. True tells the host's reader
  // that it may go on.
  for (const char* m : {"one", "two", "three"}) EXPECT_TRUE((*s)->Push(Role::kHost, message(m)));
  EXPECT_EQ(ctl->wakes, 0);

  auto c = hub_.JoinController(created.session_id, created.token, 7, "uid-1");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Attach(Role::kController, ctl));
  // One wake covers all three held messages. It says that there is something to pull, not how
  // much, so a writer has to pull until kIdle.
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
  // False means "stop reading", not "rejected": the message is held all the same, and both are
  // pulled below.
  EXPECT_FALSE(s->Push(Role::kHost, message(std::string(450, 'b'))));  // 2 x (450 + overhead) >= 1000
  // A controller may leave out the device id. The empty client id matches the one the session was
  // created with.
  ASSERT_TRUE(hub_.JoinController(created.session_id, created.token, std::nullopt, ""));
  ASSERT_TRUE(s->Attach(Role::kController, ctl));

  RelayMessage out;
  ASSERT_EQ(s->Pull(Role::kController, out), RelaySession::Pulled::kMessage);
  s->Written(Role::kController, std::move(out));
  EXPECT_EQ(host->resumes, 0);  // still above half of the limit
  ASSERT_EQ(s->Pull(Role::kController, out), RelaySession::Pulled::kMessage);
  s->Written(Role::kController, std::move(out));
  // With both messages written nothing is held any more, which is below half of 1000, so the
  // stopped host is resumed, and only once.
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
  // Travels towards the side that is about to leave, so it is dropped: the host's Pull below gives
  // kClose, not this message.
  EXPECT_TRUE(s->Push(Role::kController, message("never delivered")));
  s->Leave(Role::kHost);
  // The hub forgets the session at once, although the controller still has a message to pull. The
  // shared_ptr in s keeps the session usable for that.
  EXPECT_EQ(hub_.Count(), 0u);

  RelayMessage out;
  ASSERT_EQ(s->Pull(Role::kController, out), RelaySession::Pulled::kMessage);
  EXPECT_EQ(bytes(out), "last words");
  s->Written(Role::kController, std::move(out));
  EXPECT_EQ(s->Pull(Role::kController, out), RelaySession::Pulled::kClose);
  EXPECT_EQ(s->Pull(Role::kHost, out), RelaySession::Pulled::kClose);
  // Once a side has left, the session takes no more messages and no peer can be attached to it
  // again.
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

  // Two seconds exceed the one-second pair timeout for both sessions, yet only the one without a
  // controller ends. Its token was valid, but a controller that comes now gets 401.
  clock_.advance(2s);
  EXPECT_EQ(host->shutdowns, 1);
  EXPECT_EQ(h2->shutdowns + c2->shutdowns, 0);
  auto late = hub_.JoinController(lonely.session_id, lonely.token, 7, "");
  ASSERT_FALSE(late);
  EXPECT_EQ(status(late.error()), 401);
  EXPECT_EQ(hub_.Count(), 1u);
}

TEST_F(RelayHubTest, JoinRefusals) {
  // All cases share this session and run in table order. The refused joins come first and must
  // leave both sides free; otherwise "first host" and "first controller" would get 409 instead of
  // succeeding.
  auto created = hub_.Create(7, "uid-1").value();
  struct Case {
    const char* name;
    // Wrapped in a lambda so that the join happens in the loop, after the cases above it, and not
    // while the table is being built.
    std::function<base::Result<std::shared_ptr<RelaySession>>()> join;
    // The expected refusal, or 0 where the join has to succeed.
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
  // A host gets 403 for a foreign session and for an unknown one alike. A controller gets 401
  // while the id or token is wrong, and 403 once both are right but the device or client differs.
  for (const auto& c : cases) {
    auto r = c.join();
    EXPECT_EQ(r ? 0 : status(r.error()), c.status) << c.name;
  }
}

// The shared database, as two servers see it.
class MemoryDirectory : public RelayDirectory {
 public:
  // Stores the entry, then drops the device's oldest ones until at most keep are left, the new one
  // included. With keep = 2 and two entries present, 2 + 1 > 2, so the front one goes and the new
  // one takes its place.
  base::Result<void> Put(const Entry& e, std::size_t keep) override {
    std::lock_guard lock(mu_);
    entries_[e.session_id] = e;
    std::vector<std::string> mine;  // in the order they were put
    // order_ is never pruned, so it still names entries that were taken or dropped; the contains
    // check skips those. The new id is appended only after this loop, which is why the limit below
    // is tested with size() + 1.
    for (const std::string& id : order_)
      if (entries_.contains(id) && entries_[id].device_id == e.device_id) mine.push_back(id);
    order_.push_back(e.session_id);
    while (mine.size() + 1 > keep) {
      entries_.erase(mine.front());
      mine.erase(mine.begin());
    }
    return {};
  }
  // Finds and erases under one lock, so a session is handed out once even if two hubs ask
  // together. An unknown id is an empty optional, not an error.
  base::Result<std::optional<Entry>> Take(const std::string& id) override {
    std::lock_guard lock(mu_);
    ++takes;
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::optional<Entry>();
    Entry e = std::move(it->second);
    entries_.erase(it);
    return std::optional<Entry>(std::move(e));
  }

  // Counts every lookup, found or not, so a test can show that an id never reached the directory.
  int takes = 0;

 private:
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;
};

TEST_F(RelayHubTest, SessionsMadeOnOneServerAreJoinedOnAnother) {
  MemoryDirectory shared;
  RelayOptions options;
  options.hold_bytes = 1000;
  options.pair_timeout = 10s;
  // With a directory set, Create puts the session there instead of keeping it in the hub, and the
  // hub that is joined takes it out.
  options.directory = &shared;
  options.pending_per_device = 2;
  RelayHub resolving(options, clock_);
  RelayHub meeting(options, clock_);
  auto created = resolving.Create(7, "uid-1").value();
  EXPECT_EQ(resolving.Count(), 0u);  // the other side's server holds it, not this one

  auto ctl = meeting.JoinController(created.session_id, created.token, 7, "uid-1");
  ASSERT_TRUE(ctl) << ctl.error().text();
  // The controller's join already took the entry out of the directory, so this one has to find the
  // session in the hub itself. Both sides must end up with the same object, or nothing would pass
  // between them.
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
  // Expiry of a stored entry goes by wall time, the clock two servers can share. 11s is past the
  // 10s pair timeout.
  clock_.set_wall(clock_.wall_now() + 11s);
  auto refused = meeting.JoinController(late.session_id, late.token, 7, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(status(refused.error()), 401);

  // What cannot be a session id is not even looked up.
  const int takes = shared.takes;
  // The ids are malformed in turn by a NUL byte, upper case, length and emptiness. The explicit 5
  // keeps the bytes after the NUL; without it the string would end at "ab".
  for (const std::string& id :
       {std::string("ab\0cd", 5), std::string("NOPE"), std::string(65, 'a'), std::string()})
    EXPECT_EQ(status(meeting.JoinHost(id, 7).error()), 403);
  EXPECT_EQ(shared.takes, takes);

  // One taken with time left keeps only that time.
  auto taken = resolving.Create(8, "").value();
  // Uses up 6 of the 10 seconds, so 4 remain for pairing after the join. The host is still waiting
  // 3s later and is shut down by 5s; a fresh 10s timeout would fail that last check.
  clock_.set_wall(clock_.wall_now() + 6s);
  auto lonely = meeting.JoinHost(taken.session_id, 8);
  ASSERT_TRUE(lonely);
  auto waiting = std::make_shared<FakePeer>();
  ASSERT_TRUE((*lonely)->Attach(Role::kHost, waiting));
  clock_.advance(3s);
  EXPECT_EQ(waiting->shutdowns, 0);
  clock_.advance(2s);
  EXPECT_EQ(waiting->shutdowns, 1);

  // The directory keeps a device's newest pending sessions only.
  auto first = resolving.Create(9, "").value();
  auto second = resolving.Create(9, "").value();
  // The cap is 2, so storing the third entry pushes out the first, and its host is refused like
  // one for an unknown session.
  auto third = resolving.Create(9, "").value();
  EXPECT_EQ(status(meeting.JoinHost(first.session_id, 9).error()), 403);
  EXPECT_TRUE(meeting.JoinHost(second.session_id, 9));
  EXPECT_TRUE(meeting.JoinHost(third.session_id, 9));
}

// A message read the way the network front reads one: into a buffer from the pipe,
// grown by at least 512 bytes at a time.
RelayMessage readInto(RelaySession& s, Role from, std::string_view text) {
  // Starts from the buffer the session hands back, so capacity is reused from one read to the
  // next. Only the bytes of the text are committed; the rest of the 512 stays slack.
  RelayMessage m{s.TakeBuffer(from), false};
  auto room = m.bytes.prepare(std::max<std::size_t>(text.size(), 512));
  if (!text.empty()) std::memcpy(room.data(), text.data(), text.size());
  m.bytes.commit(text.size());
  return m;
}

TEST_F(RelayHubTest, HeldBytesCountEveryMessageByWhatItTakes) {
  // What one 21-byte message adds to the count: its bytes plus a fixed overhead, but not the slack
  // of its buffer.
  constexpr std::size_t kEach = 21 + RelaySession::kMessageOverhead;
  struct Case {
    const char* name;
    std::size_t size;
    // Rounded up, because the message that reaches the limit is held as well. At 150 bytes each,
    // for example, (1000 + 149) / 150 = 7: six make 900, seven make 1050.
    std::size_t held_until_full;  // messages taken before the reader is stopped
  } cases[] = {
      {"21 bytes each, read into roomy buffers", 21, (1000 + kEach - 1) / kEach},
      {"empty ones", 0, (1000 + RelaySession::kMessageOverhead - 1) / RelaySession::kMessageOverhead},
  };
  for (const auto& c : cases) {
    auto created = hub_.Create(7, "").value();
    auto s = *hub_.JoinHost(created.session_id, 7);
    ASSERT_TRUE(s->Attach(Role::kHost, std::make_shared<FakePeer>()));
    // Counts the pushes that returned true. The bound of 1000 ends the loop even if the session
    // never asked its reader to stop, as it would if empty messages cost nothing.
    std::size_t taken = 0;
    while (taken < 1000 && s->Push(Role::kHost, readInto(*s, Role::kHost, std::string(c.size, 'x')))) ++taken;
    ++taken;  // the one that filled it is held too
    EXPECT_EQ(taken, c.held_until_full) << c.name;
    // Fails if the 512-byte buffers were counted whole, and also if empty messages counted as
    // zero.
    EXPECT_EQ(s->HeldBytes(Role::kHost), taken * (c.size + RelaySession::kMessageOverhead)) << c.name;
    EXPECT_GE(s->HeldBytes(Role::kHost), 1000u) << c.name;
    // The roomy buffer the last one was read into is read into again.
    EXPECT_GE(s->TakeBuffer(Role::kHost).capacity(), 512u) << c.name;
    s->Leave(Role::kHost);
  }
  // A message that fills most of its buffer is counted by the buffer's capacity.
  auto created = hub_.Create(8, "").value();
  auto s = *hub_.JoinHost(created.session_id, 8);
  ASSERT_TRUE(s->Attach(Role::kHost, std::make_shared<FakePeer>()));
  RelayMessage big;
  // 3000 bytes in a buffer of 4096 leave little slack, so the full capacity is counted. That
  // passes 1000 with a single message: Push returns false and still holds it.
  big.bytes.prepare(4096);
  big.bytes.commit(3000);
  EXPECT_FALSE(s->Push(Role::kHost, std::move(big)));
  EXPECT_EQ(s->HeldBytes(Role::kHost), 4096 + RelaySession::kMessageOverhead);
}

TEST_F(RelayHubTest, WrittenMessagesFreeTheirCountAndAreCountedAsRelayed) {
  // Declared before the hub that gets its address, so it outlives the hub.
  Metrics metrics;
  RelayHub hub(options(1000, 1s), clock_, &metrics);
  auto created = hub.Create(7, "").value();
  auto s = *hub.JoinHost(created.session_id, 7);
  ASSERT_TRUE(hub.JoinController(created.session_id, created.token, std::nullopt, ""));
  ASSERT_TRUE(s->Attach(Role::kHost, std::make_shared<FakePeer>()));
  // Both sides have joined but only the host is attached, and that still counts as pending. The
  // session becomes active when the second peer attaches.
  EXPECT_EQ(hub.Sessions().pending, 1u);
  ASSERT_TRUE(s->Attach(Role::kController, std::make_shared<FakePeer>()));
  EXPECT_EQ(hub.Sessions().active, 1u);
  EXPECT_EQ(hub.Sessions().pending, 0u);
  for (const char* m : {"abc", "defgh"}) ASSERT_TRUE(s->Push(Role::kHost, readInto(*s, Role::kHost, m)));
  RelayMessage out;
  while (s->Pull(Role::kController, out) == RelaySession::Pulled::kMessage)
    s->Written(Role::kController, std::move(out));
  EXPECT_EQ(s->HeldBytes(Role::kHost), 0u);
  // 3 + 5 = 8: only message bytes count as relayed, not the overhead. The newlines around the text
  // make it match a whole line, so a value such as 80 would not pass.
  EXPECT_NE(metrics.Render({}).find("\norbivane_relayed_bytes_total 8\n"), std::string::npos);
}

TEST_F(RelayHubTest, ADeviceKeepsOnlyItsNewestPendingSessions) {
  RelayOptions o = options(1000, 1min);
  o.pending_per_device = 2;
  RelayHub hub(o, clock_);
  // One paired session, which no cap ends.
  auto paired = hub.Create(7, "").value();
  auto p = *hub.JoinHost(paired.session_id, 7);
  ASSERT_TRUE(hub.JoinController(paired.session_id, paired.token, 7, ""));
  auto ph = std::make_shared<FakePeer>(), pc = std::make_shared<FakePeer>();
  ASSERT_TRUE(p->Attach(Role::kHost, ph));
  ASSERT_TRUE(p->Attach(Role::kController, pc));
  // The oldest pending one has its host waiting already.
  auto oldest = hub.Create(7, "").value();
  auto waiting = std::make_shared<FakePeer>();
  ASSERT_TRUE((*hub.JoinHost(oldest.session_id, 7))->Attach(Role::kHost, waiting));
  auto second = hub.Create(7, "").value();
  auto other_device = hub.Create(8, "").value();
  // The paired session, two pending ones of device 7 and one of device 8. Device 7 is exactly at
  // its cap of 2, since neither the paired session nor the other device's counts towards it.
  EXPECT_EQ(hub.Count(), 4u);
  auto newest = hub.Create(7, "").value();
  // One came and one went. A host that waits without a controller does not protect its session, so
  // the oldest is ended and its host shut down.
  EXPECT_EQ(hub.Count(), 4u);
  EXPECT_EQ(waiting->shutdowns, 1);
  EXPECT_EQ(ph->shutdowns + pc->shutdowns, 0);

  auto late_host = hub.JoinHost(oldest.session_id, 7);
  ASSERT_FALSE(late_host);
  EXPECT_EQ(status(late_host.error()), 403);
  auto late_ctl = hub.JoinController(oldest.session_id, oldest.token, 7, "");
  ASSERT_FALSE(late_ctl);
  EXPECT_EQ(status(late_ctl.error()), 401);
  // The cap took only the oldest: the two newest of device 7 and the session of device 8 can still
  // be joined.
  for (const auto* c : {&second, &newest}) EXPECT_TRUE(hub.JoinController(c->session_id, c->token, 7, ""));
  EXPECT_TRUE(hub.JoinHost(other_device.session_id, 8));
}

TEST_F(RelayHubTest, MemoryIsGivenBackAfterSessionsEndAtMostOncePerInterval) {
  std::atomic<int> releases{0};
  RelayOptions o = options(1000, 1min);
  o.trim_interval = 5s;
  o.release_memory = [&] { ++releases; };
  RelayHub hub(o, clock_);
  // Creates and ends one session, which is what makes the hub want to give memory back.
  auto end = [&] {
    auto c = hub.Create(7, "").value();
    auto s = *hub.JoinHost(c.session_id, 7);
    s->Leave(Role::kHost);
  };
  end();
  // Moves no time, only lets the clock run what is already due: the first release does not wait
  // for an interval.
  clock_.advance(0s);
  EXPECT_EQ(releases, 1);
  end();
  end();
  // Two more sessions have ended, but only 4 of the 5 seconds since the last release have passed.
  clock_.advance(4s);
  EXPECT_EQ(releases, 1);
  clock_.advance(1s);
  EXPECT_EQ(releases, 2);  // once for both
  // No session has ended since the last release, so even a full minute brings no further one.
  clock_.advance(1min);
  EXPECT_EQ(releases, 2);
}

TEST_F(RelayHubTest, WaitEmptyReturnsWhenTheLastSessionEndsOrAtTheDeadline) {
  auto created = hub_.Create(7, "").value();
  auto s = *hub_.JoinHost(created.session_id, 7);
  ASSERT_TRUE(s->Attach(Role::kHost, std::make_shared<FakePeer>()));
  ASSERT_TRUE(hub_.JoinController(created.session_id, created.token, 7, ""));
  ASSERT_TRUE(s->Attach(Role::kController, std::make_shared<FakePeer>()));
  hub_.CloseUnpaired();
  EXPECT_EQ(hub_.Count(), 1u);  // paired: it goes on

  // Taken before the thread starts, so that one timer more shows that WaitEmpty is really waiting.
  // Without that check Leave could run first, and the wait would find the hub empty and return
  // without having blocked.
  const std::size_t timers = clock_.pending();
  // -1 stands for "not returned yet", apart from 0 for the deadline and 1 for an empty hub. It is
  // read only after the thread is joined.
  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = hub_.WaitEmpty(clock_.now() + 10s) ? 1 : 0; });
  ASSERT_TRUE(clock_.await_pending(timers + 1));
  s->Leave(Role::kHost);
  waiter.join();
  EXPECT_EQ(result, 1);

  auto stuck = hub_.Create(7, "").value();
  ASSERT_TRUE((*hub_.JoinHost(stuck.session_id, 7))->Attach(Role::kHost, std::make_shared<FakePeer>()));
  const std::size_t before = clock_.pending();
  // The 500ms deadline lies before the one-second pair timeout, so the unpaired session is still
  // there when the wait gives up. The thread reads now() itself, so the clock may move only after
  // its timer is set; otherwise the deadline would lie later and the join would hang.
  std::jthread late([&] { result = hub_.WaitEmpty(clock_.now() + 500ms) ? 1 : 0; });
  ASSERT_TRUE(clock_.await_pending(before + 1));
  clock_.advance(500ms);
  late.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace orbivane::server
