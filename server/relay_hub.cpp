/*
 * Carries messages between the two sides of a session and keeps the table of live sessions. A
 * message read from one side goes through Push into that sender's pipe; a Wake makes the receiver
 * call Pull until it gets kIdle or kClose, and each message comes back through Written, where it
 * stops counting and its buffer becomes a spare. JoinHost and JoinController look a session up, or
 * take it from the directory, and claim a role; Attach then brings the connection. Session state
 * is under the session's mutex, the table under the registry's. Where both are held the registry's
 * comes first, so a session drops its own lock before unregister().
 */
#include "server/relay_hub.hpp"

#include "server/crypto.hpp"
#include "server/metrics.hpp"
#include "server/refusal.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orbivane::server {

namespace {

// Per pipe. With kSpareMaxBytes at 1 MiB, up to 8 MiB can lie idle in each direction, and
// Pipe::bytes does not count it.
constexpr std::size_t kMaxSpare = 8;
// A buffer wasting more than this beyond twice its message is swapped for a tight copy.
constexpr std::size_t kWasteSlack = 256;

Role other(Role r) { return r == Role::kHost ? Role::kController : Role::kHost; }
// Index into peers_, claimed_ and pipes_; it relies on the enum's values being 0 and 1.
int idx(Role r) { return static_cast<int>(r); }
// What a queued message takes, so that a flood of tiny or empty ones is bounded like
// any other.
std::size_t cost(const RelayMessage& m) { return m.bytes.capacity() + RelaySession::kMessageOverhead; }

void releaseMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

std::string_view RoleName(Role r) { return r == Role::kHost ? "host" : "controller"; }

// ---- RelayBuffer ----

RelayBuffer::RelayBuffer(RelayBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

// The source is left with size and capacity 0 to match its null data, so a moved-from buffer can
// be prepared again.
RelayBuffer& RelayBuffer::operator=(RelayBuffer&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  cap_ = std::exchange(other.cap_, 0);
  return *this;
}

// Grows to the largest of the need, twice the capacity and 4096. With 3000 bytes in 4096, asking
// for 2000 gives 8192; asking for 10000 gives 13000. Size never exceeds capacity, so the
// subtraction cannot wrap.
std::span<std::uint8_t> RelayBuffer::prepare(std::size_t n) {
  if (n > cap_ - size_) {
    const std::size_t want = size_ + n;
    const std::size_t cap = std::max({want, cap_ * 2, std::size_t{4096}});
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    cap_ = cap;
  }
  return {data_.get() + size_, n};
}

// An empty buffer gives one without an allocation, so its capacity is 0.
RelayBuffer RelayBuffer::Tight() const {
  RelayBuffer out;
  if (size_ == 0) return out;
  out.data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  std::memcpy(out.data_.get(), data_.get(), size_);
  out.size_ = out.cap_ = size_;
  return out;
}

// Asking for more than there is empties the buffer. The ranges may overlap, hence memmove; the
// capacity stays.
void RelayBuffer::consume(std::size_t n) {
  n = std::min(n, size_);
  if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

// ---- RelaySession ----

// Gives freed memory back after sessions end, on the clock's thread: at once when
// the last time is an interval ago, else once when the interval is over.
class MemoryTrim {
 public:
  MemoryTrim(base::Clock& clock, base::Duration interval, std::function<void()> release)
      : clock_(clock),
        interval_(interval),
        release_(release ? std::move(release) : std::function<void()>(releaseMemory)) {}
  // The timer is moved out under the lock but destroyed after it: its callback takes mu_ too, so a
  // cancel that waited for the callback with mu_ held would deadlock.
  ~MemoryTrim() {
    base::Timer t;
    {
      std::lock_guard lock(mu_);
      t = std::move(timer_);
    }
  }

  // Requests made while one is scheduled fold into it. With an interval of 1 s and a last run at
  // 10.0, a request at 10.3 is set for 11.0, one at 10.5 returns at once, and one at 12.0 runs
  // without delay.
  void Request() {
    std::lock_guard lock(mu_);
    if (scheduled_) return;
    scheduled_ = true;
    const base::TimePoint now = clock_.now();
    const base::TimePoint when = ran_ ? std::max(now, last_ + interval_) : now;
    timer_ = clock_.schedule(when, [this] {
      {
        std::lock_guard lock(mu_);
        // Cleared before release_ runs, so a session that ends during the release gets another one
        // scheduled.
        scheduled_ = false;
        ran_ = true;
        last_ = clock_.now();
      }
      // Outside the lock, so a slow release does not hold up threads in Request().
      release_();
    });
  }

 private:
  base::Clock& clock_;
  const base::Duration interval_;
  const std::function<void()> release_;
  std::mutex mu_;
  bool scheduled_ = false;
  // Until this is set last_ means nothing, and the first request goes out at once.
  bool ran_ = false;
  base::TimePoint last_{};
  base::Timer timer_;
};

// Owned by the hub; sessions refer to it weakly, so a peer still holding a session after the hub
// is gone can call Leave, and unregister() just returns.
struct RelaySession::Registry {
  Registry(base::Clock& clock, const RelayOptions& o) : trim(clock, o.trim_interval, o.release_memory) {}

  std::mutex mu;
  std::condition_variable changed;  // a session left, or a wait ran out
  std::unordered_map<std::string, std::shared_ptr<RelaySession>> sessions;
  // Each device's sessions that were pending when last looked at, oldest first.
  std::unordered_map<std::int64_t, std::deque<std::weak_ptr<RelaySession>>> by_device;
  MemoryTrim trim;
};

// Call with mu_ held. By default 32 MiB may be held for a missing side and 4 MiB once both are
// attached, so attaching can leave a pipe above its new limit; Push then returns false until the
// receiver has caught up.
std::size_t RelaySession::limitLocked() const {
  const bool paired = peers_[0] && peers_[1];
  return paired ? std::min(hold_bytes_, RelayHub::kWindowBytes) : hold_bytes_;
}

bool RelaySession::Paired() const {
  std::lock_guard lock(mu_);
  return peers_[0] && peers_[1];
}

std::size_t RelaySession::HeldBytes(Role from) const {
  std::lock_guard lock(mu_);
  return pipes_[idx(from)].bytes;
}

// Goes by claims, not connections: a session both sides have joined no longer counts toward the
// device's cap, even before either is attached.
bool RelaySession::pending() const {
  std::lock_guard lock(mu_);
  return !ended_ && !(claimed_[0] && claimed_[1]);
}

// Call with mu_ held. A buffer that is not kept is freed on return. The capacity check turns away
// the empty one Push passes when it made no copy.
void RelaySession::keepSpare(Pipe& p, RelayBuffer b) {
  if (b.capacity() > 0 && b.capacity() <= RelayHub::kSpareMaxBytes && p.spare.size() < kMaxSpare) {
    b.clear();
    p.spare.push_back(std::move(b));
  }
}

bool RelaySession::Attach(Role role, std::shared_ptr<RelayPeer> peer) {
  std::shared_ptr<RelayPeer> wake;
  base::Timer stop;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    peers_[idx(role)] = peer;
    // Both sides are here, so the join timeout no longer applies.
    if (peers_[0] && peers_[1]) stop = std::move(expiry_);
    // What the other side wrote before this one was there.
    Pipe& in = pipes_[idx(other(role))];
    if (!in.queue.empty() && !in.writer_busy) {
      in.writer_busy = true;
      wake = peer;
    }
  }
  // After the lock, because the timer's callback ends up in end(), which takes mu_.
  stop.cancel();
  if (wake) wake->Wake();
  return true;
}

// Hands out the spare returned last; without one the buffer has no memory until prepare().
RelayBuffer RelaySession::TakeBuffer(Role reader) {
  std::lock_guard lock(mu_);
  auto& spare = pipes_[idx(reader)].spare;
  if (spare.empty()) return {};
  RelayBuffer b = std::move(spare.back());
  spare.pop_back();
  return b;
}

bool RelaySession::Push(Role from, RelayMessage msg) {
  // Copied outside the lock; the copy is at most half the buffer it leaves.
  RelayBuffer roomy;
  // A 100-byte message in a 4096-byte buffer is copied, as 4096 is above 456; 3000 bytes in the
  // same buffer stay where they are, as the bound is 6256. The large buffer goes back to the
  // spares.
  if (msg.bytes.capacity() > 2 * msg.bytes.size() + kWasteSlack) {
    RelayBuffer tight = msg.bytes.Tight();
    roomy = std::exchange(msg.bytes, std::move(tight));
  }
  std::shared_ptr<RelayPeer> wake;
  bool keep;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    Pipe& p = pipes_[idx(from)];
    keepSpare(p, std::move(roomy));
    p.bytes += cost(msg);
    p.queue.push_back(std::move(msg));
    const auto& to = peers_[idx(other(from))];
    // One wake covers a run of messages: while writer_busy is set the receiver is still pulling
    // and will reach this one.
    if (to && !p.writer_busy) {
      p.writer_busy = true;
      wake = to;
    }
    // The message is queued even when it crosses the limit; the result only tells the reader to
    // stop. At 3.9 of 4 MiB, another 1 MiB is accepted and false returned.
    keep = p.bytes < limitLocked();
    if (!keep) p.reader_paused = true;
  }
  if (wake) wake->Wake();
  return keep;
}

RelaySession::Pulled RelaySession::Pull(Role to, RelayMessage& out) {
  std::lock_guard lock(mu_);
  Pipe& p = pipes_[idx(other(to))];
  if (!p.queue.empty()) {
    out = std::move(p.queue.front());
    p.queue.pop_front();
    return Pulled::kMessage;
  }
  // Cleared under the same lock that found the queue empty, so a Push right after this sees it and
  // wakes the receiver again; no message is left unnoticed in between.
  p.writer_busy = false;
  // Reached only with an empty queue, so what a leaving side sent is handed out before kClose.
  return p.eof || ended_ ? Pulled::kClose : Pulled::kIdle;
}

void RelaySession::Written(Role to, RelayMessage done) {
  std::shared_ptr<RelayPeer> resume;
  {
    std::lock_guard lock(mu_);
    Pipe& p = pipes_[idx(other(to))];
    // The cost comes from the capacity, so the message must return with the buffer it was pulled
    // with. Leave or end may have zeroed the count while it was being written, hence the min.
    p.bytes -= std::min(p.bytes, cost(done));
    if (metrics_ != nullptr) metrics_->Relayed(done.bytes.size());
    keepSpare(p, std::move(done.bytes));
    // Resuming at half, 2 MiB of a 4 MiB window, keeps the reader from stopping and starting on
    // every message.
    if (p.reader_paused && !ended_ && p.bytes <= limitLocked() / 2) {
      p.reader_paused = false;
      resume = peers_[idx(other(to))];
    }
  }
  if (resume) resume->ResumeReading();
}

// When the second side leaves too, the first peer is already gone, so nobody is woken and
// unregister() finds nothing to remove.
void RelaySession::Leave(Role role) {
  std::shared_ptr<RelayPeer> leaving, wake;
  base::Timer stop;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // Moved to a local, so that if this was the last reference the peer is destroyed after the
    // lock is released.
    leaving = std::move(peers_[idx(role)]);
    // Nobody is left to take what was on its way to the leaving side.
    Pipe& to_leaver = pipes_[idx(other(role))];
    to_leaver.queue.clear();
    to_leaver.bytes = 0;
    // The rest of what it sent still goes out; the other side is closed after that.
    Pipe& from_leaver = pipes_[idx(role)];
    from_leaver.eof = true;
    const auto& rest = peers_[idx(other(role))];
    // A receiver that is busy gets to eof by itself; an idle one must be woken to pull kClose.
    if (rest && !from_leaver.writer_busy) {
      from_leaver.writer_busy = true;
      wake = rest;
    }
    stop = std::move(expiry_);
  }
  stop.cancel();
  if (wake) wake->Wake();
  unregister();
}

void RelaySession::end(std::string_view reason, Unless unless) {
  std::shared_ptr<RelayPeer> peers[2];
  base::Timer stop;
  {
    std::lock_guard lock(mu_);
    // The first ending wins. After a Leave this does nothing, so the remaining side can still
    // drain what was sent to it.
    if (ended_) return;
    // Checked under the lock, as the sides may have joined or attached since the caller decided to
    // end the session.
    if (unless == Unless::kPaired && peers_[0] && peers_[1]) return;
    if (unless == Unless::kClaimed && claimed_[0] && claimed_[1]) return;
    ended_ = true;
    for (int i = 0; i < 2; ++i) {
      pipes_[i].queue.clear();
      pipes_[i].bytes = 0;
      peers[i] = std::move(peers_[i]);
    }
    stop = std::move(expiry_);
  }
  stop.cancel();
  // The peers were moved out under the lock, so each gets Shutdown once and may call Leave from it
  // without a deadlock.
  for (auto& p : peers) {
    if (p) p->Shutdown(reason);
  }
  unregister();
}

// Must be the last step of its callers: self may hold the last reference, and the session is then
// destroyed on return.
void RelaySession::unregister() {
  auto registry = registry_.lock();
  if (!registry) return;
  std::shared_ptr<RelaySession> self;  // released after the lock
  {
    std::lock_guard lock(registry->mu);
    auto it = registry->sessions.find(id_);
    // Already removed, by an earlier call or by CloseAll, which empties the table first.
    if (it == registry->sessions.end() || it->second.get() != this) return;
    self = std::move(it->second);
    registry->sessions.erase(it);
    if (auto dev = registry->by_device.find(device_id_); dev != registry->by_device.end()) {
      std::erase_if(dev->second, [this](const std::weak_ptr<RelaySession>& w) {
        const auto s = w.lock();
        return !s || s.get() == this;
      });
      if (dev->second.empty()) registry->by_device.erase(dev);
    }
  }
  registry->changed.notify_all();
  registry->trim.Request();
}

// ---- RelayHub ----

RelayHub::RelayHub(RelayOptions options, base::Clock& clock, Metrics* metrics)
    : options_(std::move(options)),
      clock_(clock),
      metrics_(metrics),
      registry_(std::make_shared<RelaySession::Registry>(clock, options_)) {}

RelayHub::~RelayHub() { CloseAll(); }

// Only the token's hash is stored; the token itself leaves in the result. With a directory nothing
// is added here: the session enters this hub's table when its first side joins.
base::Result<RelayHub::Created> RelayHub::Create(std::int64_t device_id, std::string client_uid) {
  Created out{NewSessionId(), NewToken()};
  const Digest hash = Sha256(out.token);
  std::vector<std::uint8_t> token_hash(hash.begin(), hash.end());
  if (options_.directory != nullptr) {
    // Wall time, since another server may read the entry and this process's clock readings mean
    // nothing there.
    const auto expires = clock_.wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                 options_.pair_timeout);
    if (auto r = options_.directory->Put(
            {out.session_id, device_id, std::move(client_uid), std::move(token_hash), expires},
            std::max<std::size_t>(options_.pending_per_device, 1));
        !r)
      return base::fail(r.error());
    return out;
  }
  add(out.session_id, device_id, std::move(client_uid), std::move(token_hash), options_.pair_timeout);
  return out;
}

std::shared_ptr<RelaySession> RelayHub::add(const std::string& session_id, std::int64_t device_id,
                                            std::string client_uid, std::vector<std::uint8_t> token_hash,
                                            base::Duration timeout) {
  // Plain new, because make_shared cannot reach the private constructor.
  std::shared_ptr<RelaySession> s(new RelaySession(session_id, device_id, std::move(client_uid),
                                                   std::move(token_hash), options_.hold_bytes, registry_,
                                                   metrics_));
  std::vector<std::shared_ptr<RelaySession>> replaced;
  {
    std::lock_guard lock(registry_->mu);
    registry_->sessions.emplace(session_id, s);
    auto& mine = registry_->by_device[device_id];
    std::erase_if(mine, [](const std::weak_ptr<RelaySession>& w) {
      const auto other = w.lock();
      return !other || !other->pending();
    });
    mine.push_back(s);
    // With a cap of 4, a fifth pending session pushes out the first. The cap is at least 1 and the
    // new session is at the back, so it never evicts itself.
    while (mine.size() > std::max<std::size_t>(options_.pending_per_device, 1)) {
      if (auto oldest = mine.front().lock()) replaced.push_back(std::move(oldest));
      mine.pop_front();
    }
  }
  // After the registry's lock, which unregister() takes. kClaimed is tested again in end(), since
  // the missing side may have joined since pending() was asked.
  for (auto& old : replaced)
    old->end("a newer session for the device replaced it", RelaySession::Unless::kClaimed);
  // Weak, because the session owns the timer: a strong reference in its callback would keep the
  // session alive until the timeout.
  std::weak_ptr<RelaySession> weak = s;
  base::Timer timer = clock_.schedule(clock_.now() + timeout, [weak] {
    auto session = weak.lock();
    if (session) session->end("the other side did not join in time", RelaySession::Unless::kPaired);
  });
  {
    // The session can be found before this point, so both sides may already be attached. The timer
    // then stays armed, but kPaired makes it do nothing.
    std::lock_guard lock(s->mu_);
    s->expiry_ = std::move(timer);
  }
  return s;
}

base::Result<std::shared_ptr<RelaySession>> RelayHub::find(const std::string& session_id) {
  auto here = [&]() -> std::shared_ptr<RelaySession> {
    std::lock_guard lock(registry_->mu);
    auto it = registry_->sessions.find(session_id);
    return it != registry_->sessions.end() ? it->second : nullptr;
  };
  if (auto s = here()) return s;
  // Ids are hex digits; anything else is no session of ours, whatever the directory holds.
  const bool plausible = !session_id.empty() && session_id.size() <= 64 &&
                         session_id.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (options_.directory == nullptr || !plausible) return nullptr;
  // Held until add() has put the session in the table. Take removes the entry, so without this the
  // second side could find it in neither place.
  std::lock_guard take(take_mu_);
  if (auto s = here()) return s;  // the other side took it meanwhile
  auto entry = options_.directory->Take(session_id);
  if (!entry) return base::fail(entry.error());
  if (!*entry) return nullptr;
  // The timer gets what is left of the original timeout: with 60 s given and a first join after 20
  // s, the other side has 40 s.
  const auto left = std::chrono::duration_cast<base::Duration>((*entry)->expires - clock_.wall_now());
  if (left <= base::Duration::zero()) return nullptr;
  return add(session_id, (*entry)->device_id, std::move((*entry)->client_uid),
             std::move((*entry)->token_hash), left);
}

base::Result<std::shared_ptr<RelaySession>> RelayHub::JoinHost(const std::string& session_id,
                                                               std::int64_t device_id) {
  auto found = find(session_id);
  if (!found) return base::fail(found.error());
  std::shared_ptr<RelaySession> s = std::move(*found);
  // An unknown id and another device's session get the same answer, so the caller does not learn
  // which ids exist.
  if (!s || s->device_id_ != device_id) return base::fail(Refuse(403, "forbidden", "这条会话不属于该设备"));
  std::lock_guard lock(s->mu_);
  if (s->ended_) return base::fail(Refuse(403, "forbidden", "会话已结束"));
  if (s->claimed_[idx(Role::kHost)]) return base::fail(Refuse(409, "already_joined", "被控端已加入"));
  // Test and set share one lock, so of two hosts joining at once one gets the 409. A claim is not
  // given back: if the connection never attaches, the expiry timer ends the session.
  s->claimed_[idx(Role::kHost)] = true;
  return s;
}

base::Result<std::shared_ptr<RelaySession>> RelayHub::JoinController(const std::string& session_id,
                                                                     std::string_view token,
                                                                     std::optional<std::int64_t> device_id,
                                                                     std::string_view client_uid) {
  auto found = find(session_id);
  if (!found) return base::fail(found.error());
  std::shared_ptr<RelaySession> s = std::move(*found);
  const Digest hash = Sha256(token);
  // Comes before the checks below, so only a caller with the right token learns that the device or
  // client does not match.
  if (!s || !SameBytes(hash, s->token_hash_))
    return base::fail(Refuse(401, "unauthorized", "会话令牌无效或已过期"));
  if (device_id && *device_id != s->device_id_)
    return base::fail(Refuse(403, "forbidden", "会话不属于该设备"));
  if (!client_uid.empty() && !s->client_uid_.empty() && client_uid != s->client_uid_)
    return base::fail(Refuse(403, "forbidden", "会话属于另一个连接"));
  std::lock_guard lock(s->mu_);
  if (s->ended_) return base::fail(Refuse(401, "unauthorized", "会话已结束"));
  if (s->claimed_[idx(Role::kController)]) return base::fail(Refuse(409, "already_joined", "主控端已加入"));
  s->claimed_[idx(Role::kController)] = true;
  return s;
}

std::size_t RelayHub::Count() const {
  std::lock_guard lock(registry_->mu);
  return registry_->sessions.size();
}

RelayHub::Counts RelayHub::Sessions() const {
  Counts out;
  std::lock_guard lock(registry_->mu);
  // Takes each session's lock inside the registry's, the order add() uses as well. A session
  // claimed by both sides counts as pending until both are attached.
  for (const auto& [id, s] : registry_->sessions) ++(s->Paired() ? out.active : out.pending);
  return out;
}

void RelayHub::CloseAll() {
  std::unordered_map<std::string, std::shared_ptr<RelaySession>> all;
  {
    std::lock_guard lock(registry_->mu);
    // Emptying the table first lets end() run without the registry's lock and without changing the
    // map being walked.
    all.swap(registry_->sessions);
    registry_->by_device.clear();
  }
  for (auto& [id, s] : all) s->end("the server is shutting down");
  // unregister() returned early for these sessions, so WaitEmpty has to be told here.
  registry_->changed.notify_all();
}

void RelayHub::CloseUnpaired() {
  std::vector<std::shared_ptr<RelaySession>> all;
  {
    std::lock_guard lock(registry_->mu);
    // Copied, because end() erases from the table through unregister().
    for (const auto& [id, s] : registry_->sessions) all.push_back(s);
  }
  for (auto& s : all) s->end("the server is shutting down", RelaySession::Unless::kPaired);
}

bool RelayHub::WaitEmpty(base::TimePoint deadline) {
  auto& r = *registry_;
  bool late = false;
  // Made before the lock is taken and cancelled after it is released: its callback takes the lock.
  base::Timer timer = clock_.schedule(deadline, [&r, &late] {
    std::lock_guard lock(r.mu);
    late = true;
    r.changed.notify_all();
  });
  bool empty;
  {
    std::unique_lock lock(r.mu);
    // No timeout on the wait itself: the deadline is on clock_, whose timer sets late under the
    // same lock.
    r.changed.wait(lock, [&] { return r.sessions.empty() || late; });
    // Read from the table, not from late, so a last session leaving right at the deadline still
    // gives true.
    empty = r.sessions.empty();
  }
  // The callback writes to late on this stack frame, so it must not run after the return.
  timer.cancel();
  return empty;
}

}  // namespace orbivane::server
