#include "server/relay_hub.hpp"

#include "server/crypto.hpp"
#include "server/refusal.hpp"

#include <cstring>

namespace orbivane::server {

namespace {

// Charged per message on top of its bytes, so that a flood of empty messages is
// bounded like any other.
constexpr std::size_t kMessageOverhead = 64;
constexpr std::size_t kMaxSpare = 8;

Role other(Role r) { return r == Role::kHost ? Role::kController : Role::kHost; }
int idx(Role r) { return static_cast<int>(r); }
std::size_t cost(const RelayMessage& m) { return m.bytes.size() + kMessageOverhead; }

}  // namespace

std::string_view RoleName(Role r) { return r == Role::kHost ? "host" : "controller"; }

// ---- RelayBuffer ----

RelayBuffer::RelayBuffer(RelayBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

RelayBuffer& RelayBuffer::operator=(RelayBuffer&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  cap_ = std::exchange(other.cap_, 0);
  return *this;
}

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

void RelayBuffer::consume(std::size_t n) {
  n = std::min(n, size_);
  if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

// ---- RelaySession ----

struct RelaySession::Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<RelaySession>> sessions;
};

std::size_t RelaySession::limitLocked() const {
  const bool paired = peers_[0] && peers_[1];
  return paired ? std::min(hold_bytes_, RelayHub::kWindowBytes) : hold_bytes_;
}

bool RelaySession::Paired() const {
  std::lock_guard lock(mu_);
  return peers_[0] && peers_[1];
}

bool RelaySession::Attach(Role role, std::shared_ptr<RelayPeer> peer) {
  std::shared_ptr<RelayPeer> wake;
  base::Timer stop;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    peers_[idx(role)] = peer;
    if (peers_[0] && peers_[1]) stop = std::move(expiry_);
    // What the other side wrote before this one was there.
    Pipe& in = pipes_[idx(other(role))];
    if (!in.queue.empty() && !in.writer_busy) {
      in.writer_busy = true;
      wake = peer;
    }
  }
  stop.cancel();
  if (wake) wake->Wake();
  return true;
}

RelayBuffer RelaySession::TakeBuffer(Role reader) {
  std::lock_guard lock(mu_);
  auto& spare = pipes_[idx(reader)].spare;
  if (spare.empty()) return {};
  RelayBuffer b = std::move(spare.back());
  spare.pop_back();
  return b;
}

bool RelaySession::Push(Role from, RelayMessage msg) {
  std::shared_ptr<RelayPeer> wake;
  bool keep;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    Pipe& p = pipes_[idx(from)];
    p.bytes += cost(msg);
    p.queue.push_back(std::move(msg));
    const auto& to = peers_[idx(other(from))];
    if (to && !p.writer_busy) {
      p.writer_busy = true;
      wake = to;
    }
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
  p.writer_busy = false;
  return p.eof || ended_ ? Pulled::kClose : Pulled::kIdle;
}

void RelaySession::Written(Role to, RelayMessage done) {
  std::shared_ptr<RelayPeer> resume;
  {
    std::lock_guard lock(mu_);
    Pipe& p = pipes_[idx(other(to))];
    p.bytes -= std::min(p.bytes, cost(done));
    if (done.bytes.capacity() > 0 && done.bytes.capacity() <= RelayHub::kSpareMaxBytes &&
        p.spare.size() < kMaxSpare) {
      done.bytes.clear();
      p.spare.push_back(std::move(done.bytes));
    }
    if (p.reader_paused && !ended_ && p.bytes <= limitLocked() / 2) {
      p.reader_paused = false;
      resume = peers_[idx(other(to))];
    }
  }
  if (resume) resume->ResumeReading();
}

void RelaySession::Leave(Role role) {
  std::shared_ptr<RelayPeer> leaving, wake;
  base::Timer stop;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    leaving = std::move(peers_[idx(role)]);
    // Nobody is left to take what was on its way to the leaving side.
    Pipe& to_leaver = pipes_[idx(other(role))];
    to_leaver.queue.clear();
    // The rest of what it sent still goes out; the other side is closed after that.
    Pipe& from_leaver = pipes_[idx(role)];
    from_leaver.eof = true;
    const auto& rest = peers_[idx(other(role))];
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

void RelaySession::end(std::string_view reason, bool only_unpaired) {
  std::shared_ptr<RelayPeer> peers[2];
  base::Timer stop;
  {
    std::lock_guard lock(mu_);
    if (ended_ || (only_unpaired && peers_[0] && peers_[1])) return;
    ended_ = true;
    for (int i = 0; i < 2; ++i) {
      pipes_[i].queue.clear();
      peers[i] = std::move(peers_[i]);
    }
    stop = std::move(expiry_);
  }
  stop.cancel();
  for (auto& p : peers) {
    if (p) p->Shutdown(reason);
  }
  unregister();
}

void RelaySession::unregister() {
  auto registry = registry_.lock();
  if (!registry) return;
  std::shared_ptr<RelaySession> self;  // released after the lock
  std::lock_guard lock(registry->mu);
  auto it = registry->sessions.find(id_);
  if (it != registry->sessions.end() && it->second.get() == this) {
    self = std::move(it->second);
    registry->sessions.erase(it);
  }
}

// ---- RelayHub ----

RelayHub::RelayHub(RelayOptions options, base::Clock& clock)
    : options_(options), clock_(clock), registry_(std::make_shared<RelaySession::Registry>()) {}

RelayHub::~RelayHub() { CloseAll(); }

base::Result<RelayHub::Created> RelayHub::Create(std::int64_t device_id, std::string client_uid) {
  Created out{NewSessionId(), NewToken()};
  const Digest hash = Sha256(out.token);
  std::vector<std::uint8_t> token_hash(hash.begin(), hash.end());
  if (options_.directory != nullptr) {
    const auto expires = clock_.wall_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                 options_.pair_timeout);
    if (auto r = options_.directory->Put(
            {out.session_id, device_id, std::move(client_uid), std::move(token_hash), expires});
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
  std::shared_ptr<RelaySession> s(new RelaySession(session_id, device_id, std::move(client_uid),
                                                   std::move(token_hash), options_.hold_bytes, registry_));
  {
    std::lock_guard lock(registry_->mu);
    registry_->sessions.emplace(session_id, s);
  }
  std::weak_ptr<RelaySession> weak = s;
  base::Timer timer = clock_.schedule(clock_.now() + timeout, [weak] {
    auto session = weak.lock();
    if (session) session->end("the other side did not join in time", true);
  });
  {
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
  std::lock_guard take(take_mu_);
  if (auto s = here()) return s;  // the other side took it meanwhile
  auto entry = options_.directory->Take(session_id);
  if (!entry) return base::fail(entry.error());
  if (!*entry) return nullptr;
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
  if (!s || s->device_id_ != device_id) return base::fail(Refuse(403, "forbidden", "这条会话不属于该设备"));
  std::lock_guard lock(s->mu_);
  if (s->ended_) return base::fail(Refuse(403, "forbidden", "会话已结束"));
  if (s->claimed_[idx(Role::kHost)]) return base::fail(Refuse(409, "already_joined", "被控端已加入"));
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

void RelayHub::CloseAll() {
  std::unordered_map<std::string, std::shared_ptr<RelaySession>> all;
  {
    std::lock_guard lock(registry_->mu);
    all.swap(registry_->sessions);
  }
  for (auto& [id, s] : all) s->end("the server is shutting down");
}

}  // namespace orbivane::server
