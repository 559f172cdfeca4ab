/*
 * Makes this process one node of several on a shared PostgreSQL database. Start opens the LISTEN
 * connection, registers the node and starts a thread in loop, which runs posted jobs and handles
 * incoming messages. Attached, Detached and CloseElsewhere queue their database work there, while
 * Online and Deliver query the store on the caller's thread. Deliver then blocks until handle
 * records the answer in pending_ or a timer gives up. mu_ guards the job queue, stopping_ and the
 * pending answers; conn_ and retry_waiting_ belong to the loop once it runs.
 */
#include "server/cluster.hpp"

#include "server/cluster_message.hpp"
#include "server/crypto.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orbivane::server {

namespace {

constexpr auto kRetryDelay = std::chrono::seconds(1);

}  // namespace

// Hashing turns a name with any characters into a legal channel name: 9 characters of prefix and
// 24 hex digits make 33, under the limit of 63. Lower case matters because listen() writes the
// name unquoted, which PostgreSQL folds to lower case, while pg_notify takes it exactly as given.
std::string ChannelOfNode(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Digest d = Sha256(name);
  std::string out = "orbivane_";
  for (std::size_t i = 0; i < 12; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// The channel is made from options_, not from options, which has been moved from by then; this
// needs options_ declared before channel_ in the class.
Cluster::Cluster(Options options, ClusterStore& store, ControlHub& control, base::Clock& clock, Log& log)
    : options_(std::move(options)),
      channel_(ChannelOfNode(options_.name)),
      store_(store),
      control_(control),
      clock_(clock),
      log_(log) {}

base::Result<std::unique_ptr<Cluster>> Cluster::Start(Options options, ClusterStore& store,
                                                      ControlHub& control, base::Clock& clock, Log& log) {
  std::unique_ptr<Cluster> c(new Cluster(std::move(options), store, control, clock, log));
  c->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd_ < 0) return base::fail(base::sys_error("eventfd", errno));
  if (auto r = c->listen(); !r) return base::fail(r.error());
  // Whatever this name held before a crash is gone with that process.
  if (auto r = store.NodeStarted(c->channel_, c->options_.name, c->now()); !r)
    return base::fail(base::wrapf(r.error(), "register node: {}"));
  c->thread_ = std::thread([p = c.get()] { p->loop(); });
  c->post([p = c.get()] { p->heartbeat(); });
  log.Info("cluster: node \"{}\" listens on {}", c->options_.name, c->channel_);
  return c;
}

Cluster::~Cluster() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // An empty job only wakes the loop, which still runs what was queued before stopping_ was set
  // and then returns.
  post({});
  if (thread_.joinable()) thread_.join();
  // Cancelled after the join, since a heartbeat among the last jobs may have set the timer again.
  heartbeat_timer_.cancel();
  retry_timer_.cancel();
  // This too has to follow the join: a queued Hold that ran later would put back a row just
  // removed here.
  if (auto r = store_.NodeStopped(channel_); !r) log_.Info("cluster: leaving: {}", r.error().text());
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::int64_t Cluster::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
}

// The oldest stamp, in Unix seconds, that still counts as alive: with a heartbeat of 5 s and now
// at 1000, that is 985. A heartbeat below one second casts to 0, so max raises it to 1 and the
// window stays at 3 s.
std::int64_t Cluster::aliveSince() const {
  return now() - 3 * std::max<std::int64_t>(
                         1, std::chrono::duration_cast<std::chrono::seconds>(options_.heartbeat).count());
}

// conn_ is set only after LISTEN has succeeded, so a non-null conn_ means the channel is being
// listened on; the loop relies on this to decide when to listen again.
base::Result<void> Cluster::listen() {
  conn_.reset();
  auto conn = ConnectPostgres(options_.db);
  if (!conn) return base::fail(conn.error());
  PGresult* res = PQexec(conn->get(), ("LISTEN " + channel_).c_str());
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  PQclear(res);
  if (!ok) return base::fail(base::errorf("cluster: LISTEN: {}", PQerrorMessage(conn->get())));
  if (PQsetnonblocking(conn->get(), 1) != 0)
    return base::fail("cluster: cannot make the connection non-blocking");
  conn_ = std::move(*conn);
  return {};
}

// Jobs run on the loop's thread in the order posted, so a device's Detached cannot overtake its
// Attached. The eventfd stays readable until the loop reads it, so a wake sent while the loop is
// busy is not lost.
void Cluster::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (job) {
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
  }
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void Cluster::heartbeat() {
  if (auto r = store_.NodeSeen(channel_, now()); !r) log_.Info("cluster: heartbeat: {}", r.error().text());
  heartbeat_timer_ =
      clock_.schedule(clock_.now() + options_.heartbeat, [this] { post([this] { heartbeat(); }); });
}

void Cluster::loop() {
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      if (stopping_ && jobs_.empty()) return;
      jobs.swap(jobs_);
    }
    // Run without mu_, as jobs wait on the database while other threads need the lock to post or
    // to collect answers.
    for (auto& job : jobs) job();

    if (!conn_ && !retry_waiting_) {
      if (auto r = listen(); !r) {
        log_.Info("cluster: listening again failed: {}", r.error().text());
        retry_waiting_ = true;
        retry_timer_ =
            clock_.schedule(clock_.now() + kRetryDelay, [this] { post([this] { retry_waiting_ = false; }); });
      } else {
        log_.Info("cluster: listening again");
      }
    }
    // poll skips a negative descriptor, so without a connection only the eventfd can wake the
    // loop.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {conn_ ? PQsocket(conn_.get()) : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t n = 0;
      (void)!read(wake_fd_, &n, sizeof n);
    }
    if (conn_ && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) receive();
  }
}

void Cluster::receive() {
  if (PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) != CONNECTION_OK) {
    // Notices sent meanwhile are lost; their senders get no answer and say so.
    log_.Info("cluster: listening connection lost: {}", PQerrorMessage(conn_.get()));
    conn_.reset();
    return;
  }
  // Take all of them now: they are already in libpq's memory, and poll would not report them
  // again.
  while (PGnotify* n = PQnotifies(conn_.get())) {
    const std::string payload = n->extra ? n->extra : "";
    PQfreemem(n);
    handle(payload);
  }
}

void Cluster::handle(std::string_view payload) {
  const auto m = DecodeClusterMessage(payload);
  if (!m) {
    log_.Info("cluster: ignored a message that is not one of ours ({} bytes)", payload.size());
    return;
  }
  switch (m->kind) {
    case ClusterMessage::Kind::kDeliver: {
      ClusterMessage ack;
      ack.kind = ClusterMessage::Kind::kAck;
      ack.request = m->request;
      ack.delivered = control_.DeliverHere(m->device_id, m->text);
      if (auto r = store_.Notify(m->reply_to, EncodeClusterMessage(ack)); !r)
        log_.Info("cluster: answer: {}", r.error().text());
      return;
    }
    case ClusterMessage::Kind::kAck: {
      std::lock_guard lock(mu_);
      // The first outcome counts. An answer that comes after the timeout finds false already set,
      // or no entry at all once Deliver has erased it.
      if (auto it = pending_.find(m->request); it != pending_.end() && !it->second) it->second = m->delivered;
      answered_.notify_all();
      return;
    }
    case ClusterMessage::Kind::kDrop: control_.CloseHere(m->device_id, m->channel); return;
    case ClusterMessage::Kind::kNotice: return;  // they come on the notices' channel (notices.hpp)
  }
}

void Cluster::Attached(std::int64_t device_id, std::uint64_t channel) {
  post([this, device_id, channel] {
    auto replaced = store_.Hold(device_id, {channel_, channel}, now());
    if (!replaced) {
      log_.Info("cluster: device {} connected: {}", device_id, replaced.error().text());
      return;
    }
    // At most one channel per device: the node with the older one closes it.
    if (*replaced && (*replaced)->node != channel_ && ValidChannelName((*replaced)->node)) {
      ClusterMessage drop;
      drop.kind = ClusterMessage::Kind::kDrop;
      drop.device_id = device_id;
      drop.channel = (*replaced)->channel;
      (void)store_.Notify((*replaced)->node, EncodeClusterMessage(drop));
    }
  });
}

void Cluster::Detached(std::int64_t device_id, std::uint64_t channel) {
  post([this, device_id, channel] {
    if (auto r = store_.Release(device_id, {channel_, channel}); !r)
      log_.Info("cluster: device {} disconnected: {}", device_id, r.error().text());
  });
}

void Cluster::CloseElsewhere(std::int64_t device_id) {
  post([this, device_id] {
    auto holder = store_.HolderOf(device_id, aliveSince());
    if (!holder) {
      log_.Info("cluster: closing device {}: {}", device_id, holder.error().text());
      return;
    }
    if (!*holder || (*holder)->node == channel_ || !ValidChannelName((*holder)->node)) return;
    // By its number: a channel the device opens meanwhile stays.
    ClusterMessage drop;
    drop.kind = ClusterMessage::Kind::kDrop;
    drop.device_id = device_id;
    drop.channel = (*holder)->channel;
    if (auto r = store_.Notify((*holder)->node, EncodeClusterMessage(drop)); !r)
      log_.Info("cluster: closing device {}: {}", device_id, r.error().text());
  });
}

bool Cluster::Online(std::int64_t device_id) {
  auto holder = store_.HolderOf(device_id, aliveSince());
  // Held by this node but not in the hub: it has just left.
  return holder && *holder && (*holder)->node != channel_;
}

// Must not be called on the loop's thread: the answer is handled there, so the wait could not end
// before the timeout.
bool Cluster::Deliver(std::int64_t device_id, const std::string& text) {
  auto holder = store_.HolderOf(device_id, aliveSince());
  if (!holder) {
    log_.Info("cluster: device {}: {}", device_id, holder.error().text());
    return false;
  }
  if (!*holder || (*holder)->node == channel_ || !ValidChannelName((*holder)->node)) return false;

  ClusterMessage m;
  m.kind = ClusterMessage::Kind::kDeliver;
  m.reply_to = channel_;
  m.device_id = device_id;
  m.text = text;
  {
    std::lock_guard lock(mu_);
    m.request = next_request_++;
    // Entered before the notice is sent, or a quick answer would find nothing to fill in.
    pending_.emplace(m.request, std::nullopt);
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(m.request);
  };
  const std::string payload = EncodeClusterMessage(m);
  // The limit covers the header line too: with request 7, a 33-character channel and device 42 it
  // takes 47 bytes, which leaves 7952 for the text.
  if (payload.size() > kMaxClusterMessage) {
    log_.Info("cluster: notice for device {} too long to pass on ({} bytes)", device_id, payload.size());
    forget();
    return false;
  }
  if (auto r = store_.Notify((*holder)->node, payload); !r) {
    log_.Info("cluster: notice for device {}: {}", device_id, r.error().text());
    forget();
    return false;
  }
  const std::uint64_t request = m.request;
  base::Timer timeout = clock_.schedule(clock_.now() + options_.answer_timeout, [this, request] {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(request); it != pending_.end() && !it->second) it->second = false;
    answered_.notify_all();
  });
  bool delivered = false;
  {
    std::unique_lock lock(mu_);
    answered_.wait(lock, [&] { return pending_.at(request).has_value(); });
    delivered = *pending_.at(request);
    pending_.erase(request);
  }
  timeout.cancel();
  if (!delivered) log_.Info("cluster: device {}: its node did not pass the notice on", device_id);
  return delivered;
}

}  // namespace orbivane::server
