// Relay sessions: made by a resolve, joined by one host and one controller, and
// forwarding every message between them whole and in order.
//
// Each direction is a pipe of messages. What a side writes before the other has
// joined is held (up to the hold limit); after that a smaller window applies. A
// pipe that is full stops its reader until the writer has drained it by half, so a
// slow receiver slows the sender instead of growing the server's memory. A pipe
// counts what its messages take in memory: their buffers' capacity plus a fixed
// overhead each, and a small message read into a large buffer is kept in a copy of
// its own size. Message buffers go back to the pipe they came from and are reused.
//
// A device has at most a few sessions that are not paired yet; a newer one ends the
// oldest beyond that. After sessions end, freed memory is given back to the system
// (at most once per interval).
//
// Threads: every call may come from any thread; RelayPeer callbacks are made
// without the session's lock held and must only schedule work on the peer.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orbivane::server {

// A growable byte buffer that does not zero what it adds.
class RelayBuffer {
 public:
  RelayBuffer() = default;
  RelayBuffer(RelayBuffer&& other) noexcept;
  RelayBuffer& operator=(RelayBuffer&& other) noexcept;
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  void clear() { size_ = 0; }
  // A copy whose capacity is its size.
  RelayBuffer Tight() const;
  // Room for n bytes after the current ones; valid until the next prepare().
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) { size_ += std::min(n, cap_ - size_); }
  // Drops the first n bytes.
  void consume(std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

struct RelayMessage {
  RelayBuffer bytes;
  bool text = false;
};

enum class Role { kHost = 0, kController = 1 };
std::string_view RoleName(Role r);

// A joined connection, seen from its session.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  // Messages wait for this peer: pull them with RelaySession::Pull.
  virtual void Wake() = 0;
  // The pipe this peer writes into has room again: read on.
  virtual void ResumeReading() = 0;
  // The session is over for this peer: close the connection.
  virtual void Shutdown(std::string_view reason) = 0;
};

class Metrics;
class RelayHub;

class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  enum class Pulled { kMessage, kIdle, kClose };

  const std::string& id() const { return id_; }
  std::int64_t device_id() const { return device_id_; }

  // The claimed role's connection is up. False when the session ended meanwhile.
  bool Attach(Role role, std::shared_ptr<RelayPeer> peer);
  // An empty buffer for the next message read from role.
  RelayBuffer TakeBuffer(Role reader);
  // A message read from `from`. False: stop reading until ResumeReading (or the
  // session ended and the connection is about to be shut down).
  bool Push(Role from, RelayMessage msg);
  // The next message for `to`. kIdle: nothing yet (Wake follows when there is);
  // kClose: the other side left and everything it sent was handed out.
  Pulled Pull(Role to, RelayMessage& out);
  // A message pulled for `to` has been written (or dropped).
  void Written(Role to, RelayMessage done);
  // The role's connection ended; the other side is closed once it has been given
  // what was sent to it.
  void Leave(Role role);

  bool Paired() const;
  // What the pipe from `from` counts against its limit now.
  std::size_t HeldBytes(Role from) const;

  // Counted per message on top of its buffer: the queue entry and the allocator's.
  static constexpr std::size_t kMessageOverhead = 64;

 private:
  friend class RelayHub;
  struct Pipe {
    std::deque<RelayMessage> queue;
    std::size_t bytes = 0;     // queued plus pulled and not yet written
    bool writer_busy = false;  // the receiver was woken and has not found the pipe empty since
    bool reader_paused = false;
    bool eof = false;  // the sender left
    std::vector<RelayBuffer> spare;
  };
  struct Registry;

  RelaySession(std::string id, std::int64_t device_id, std::string client_uid,
               std::vector<std::uint8_t> token_hash, std::size_t hold_bytes, std::weak_ptr<Registry> registry,
               Metrics* metrics)
      : id_(std::move(id)),
        device_id_(device_id),
        client_uid_(std::move(client_uid)),
        token_hash_(std::move(token_hash)),
        hold_bytes_(hold_bytes),
        registry_(std::move(registry)),
        metrics_(metrics) {}

  // Which sessions end() leaves alone.
  enum class Unless { kNothing, kPaired, kClaimed };

  std::size_t limitLocked() const;
  void keepSpare(Pipe& p, RelayBuffer b);
  // Ends the session for both sides, unless `unless` holds; `reason` goes to the
  // peers still attached.
  void end(std::string_view reason, Unless unless = Unless::kNothing);
  // Neither ended nor taken by both sides yet.
  bool pending() const;
  void unregister();

  const std::string id_;
  const std::int64_t device_id_;
  const std::string client_uid_;
  const std::vector<std::uint8_t> token_hash_;
  const std::size_t hold_bytes_;
  const std::weak_ptr<Registry> registry_;
  Metrics* const metrics_;  // may be null

  mutable std::mutex mu_;
  Pipe pipes_[2];  // indexed by the sending role
  std::shared_ptr<RelayPeer> peers_[2];
  bool claimed_[2] = {false, false};
  bool ended_ = false;
  base::Timer expiry_;
};

// Sessions kept where every server sharing the database finds them: a resolve on
// one server makes the session, and the server that the front proxy sends both
// sides to (by session id) admits them.
class RelayDirectory {
 public:
  struct Entry {
    std::string session_id;
    std::int64_t device_id = 0;
    std::string client_uid;
    std::vector<std::uint8_t> token_hash;
    base::WallTime expires;
  };
  virtual ~RelayDirectory() = default;
  // Keeps the device's newest `keep` entries; older ones go (their sessions end
  // before anyone joined).
  virtual base::Result<void> Put(const Entry& entry, std::size_t keep) = 0;
  // Removes the entry and returns it, so that a session is admitted once, by one
  // server; nothing when unknown or expired.
  virtual base::Result<std::optional<Entry>> Take(const std::string& session_id) = 0;
};

struct RelayOptions {
  std::size_t hold_bytes = std::size_t{32} << 20;
  base::Duration pair_timeout = std::chrono::seconds(60);
  // Set: sessions are made in the directory and taken from it on their first join.
  RelayDirectory* directory = nullptr;
  // Sessions of one device that are not taken by both sides yet.
  std::size_t pending_per_device = 4;
  // Freed memory goes back to the system at most this often after sessions end.
  base::Duration trim_interval = std::chrono::seconds(1);
  // Gives it back; empty: malloc_trim where the C library has it.
  std::function<void()> release_memory;
};

class RelayHub {
 public:
  // metrics, when given, counts the bytes relayed and must outlive the hub.
  RelayHub(RelayOptions options, base::Clock& clock, Metrics* metrics = nullptr);
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  struct Created {
    std::string session_id;
    std::string token;  // the controller's bearer token for this session only
  };
  // A session for device; it ends unless both sides have joined within the pair
  // timeout. The device's oldest pending sessions beyond the cap end now (in the
  // directory: the oldest not yet joined). Fails only when the directory cannot
  // take it.
  base::Result<Created> Create(std::int64_t device_id, std::string client_uid);

  // Claims the session's host role for the device holding the device token.
  // Refusals (see refusal.hpp): 403 for a session that is unknown or not the
  // device's, 409 when a host has joined already.
  base::Result<std::shared_ptr<RelaySession>> JoinHost(const std::string& session_id, std::int64_t device_id);
  // Claims the controller role with the session's token: 401 for an unknown session
  // or a wrong token, 403 when device_id or client_uid name another target, 409 when
  // a controller has joined already.
  base::Result<std::shared_ptr<RelaySession>> JoinController(const std::string& session_id,
                                                             std::string_view token,
                                                             std::optional<std::int64_t> device_id,
                                                             std::string_view client_uid);

  std::size_t Count() const;
  struct Counts {
    std::size_t pending = 0;  // waiting for a side
    std::size_t active = 0;   // both sides attached
  };
  Counts Sessions() const;
  // Ends every session (shutdown).
  void CloseAll();
  // Ends every session that is not paired (shutdown: nobody can join any more).
  void CloseUnpaired();
  // Waits until no session is left or the clock reaches deadline; true when none is left.
  bool WaitEmpty(base::TimePoint deadline);

  // Buffers of at most this size are kept for reuse.
  static constexpr std::size_t kSpareMaxBytes = std::size_t{1} << 20;
  // The pipe limit once both sides are there.
  static constexpr std::size_t kWindowBytes = std::size_t{4} << 20;

 private:
  std::shared_ptr<RelaySession> add(const std::string& session_id, std::int64_t device_id,
                                    std::string client_uid, std::vector<std::uint8_t> token_hash,
                                    base::Duration timeout);
  // Here, or from the directory; null when unknown.
  base::Result<std::shared_ptr<RelaySession>> find(const std::string& session_id);

  const RelayOptions options_;
  base::Clock& clock_;
  std::mutex take_mu_;  // one directory take at a time, so both sides find the one taken
  Metrics* const metrics_;
  std::shared_ptr<RelaySession::Registry> registry_;
};

}  // namespace orbivane::server
