/*
 * Sends notices through pg_notify as encoded cluster messages and receives them on a connection
 * that LISTENs. One thread sleeps in poll on two descriptors: the PostgreSQL socket, and an
 * eventfd written after stopping_ or retry_due_ is set under mu_. A lost connection leaves conn_
 * empty, and the same thread connects again, at once and then a second after each failed try.
 * Which kind of notices a server gets depends on the store's dialect.
 */
#include "server/cluster_message.hpp"
#include "server/notices.hpp"
#include "server/postgres.hpp"

#include <fmt/core.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

namespace orbivane::server {

namespace {

constexpr auto kRetryDelay = std::chrono::seconds(1);

class PgNotices final : public Notices {
 public:
  PgNotices(Store& store, std::string uri, base::Clock& clock, Log& log)
      : store_(store), uri_(std::move(uri)), clock_(clock), log_(log) {}

  ~PgNotices() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    retry_timer_.cancel();
    // Closed last: the thread polls and reads this descriptor until it is joined, and the retry
    // timer's callback writes to it until it is cancelled.
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  base::Result<void> Publish(const Notice& notice) override {
    ClusterMessage m;
    m.kind = ClusterMessage::Kind::kNotice;
    m.text = notice.kind;
    m.device_id = notice.subject;
    const std::string payload = EncodeClusterMessage(m);
    // Decoded again as a check, so that a kind the decoder rejects is reported to the publisher
    // instead of being ignored by every watcher.
    if (!DecodeClusterMessage(payload)) return base::fail("notice kind is not a name of a-z and _");
    // Publishing goes through the store's connection, never conn_, so it needs no Watch and stays
    // out of the thread's way.
    auto db = store_.Connection();
    if (!db) return base::fail(base::wrapf(db.error(), "publish notice: {}"));
    auto s = (*db)->Prepare("SELECT pg_notify(?, ?)");
    if (!s) return base::fail(base::wrapf(s.error(), "publish notice: {}"));
    s->Bind(1, kNoticesChannel).Bind(2, payload);
    if (auto r = s->Run(); !r) return base::fail(base::wrapf(r.error(), "publish notice: {}"));
    return {};
  }

  base::Result<void> Watch(Handler handler) override {
    if (thread_.joinable()) return base::fail(base::Error("notices are watched already"));
    // An eventfd keeps its count until it is read, so a wake that comes before the thread reaches
    // poll is not lost.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return base::fail(base::sys_error("eventfd", errno));
    // Listening before this returns: what is published from now on arrives.
    if (auto r = listen(); !r) return base::fail(base::wrapf(r.error(), "watch notices: {}"));
    handler_ = std::move(handler);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  base::Result<void> listen() {
    conn_.reset();
    auto conn = ConnectPostgres(uri_);
    if (!conn) return base::fail(conn.error());
    PGresult* res = PQexec(conn->get(), fmt::format("LISTEN {}", kNoticesChannel).c_str());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (!ok) return base::fail(base::errorf("LISTEN: {}", PQerrorMessage(conn->get())));
    if (PQsetnonblocking(conn->get(), 1) != 0) return base::fail("cannot make the connection non-blocking");
    // Set only when every step has worked: a non-empty conn_ means that LISTEN was accepted.
    conn_ = std::move(*conn);
    return {};
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      bool retry = false;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        // Taken and cleared in one step; a request made after this brings its own wake and is seen
        // in the next round.
        retry = std::exchange(retry_due_, false);
      }
      if (!conn_ && retry) {
        if (auto r = listen(); !r) {
          std::lock_guard lock(mu_);
          // With the flag cleared above, the loop sleeps in poll until this timer sets it again.
          retry_timer_ = clock_.schedule(clock_.now() + kRetryDelay, [this] { retryNow(); });
        } else {
          log_.Info("notices: listening again");
        }
      }
      // poll passes over a negative descriptor, so without a connection only the eventfd can end
      // the sleep.
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {conn_ ? PQsocket(conn_.get()) : -1, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        // Reading resets the count; left alone, it would make every later poll return at once.
        std::uint64_t n = 0;
        (void)!read(wake_fd_, &n, sizeof n);
      }
      // Errors and hang-ups go to receive too, since that is where the loss is noticed and conn_
      // dropped.
      if (conn_ && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) receive();
    }
  }

  void retryNow() {
    {
      std::lock_guard lock(mu_);
      retry_due_ = true;
    }
    wake();
  }

  void receive() {
    if (PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) != CONNECTION_OK) {
      // What is published until we are back is missed: the database holds its effect.
      log_.Info("notices: listening connection lost: {}", PQerrorMessage(conn_.get()));
      conn_.reset();
      // The next round finds the flag set and connects without the delay.
      retryNow();
      return;
    }
    // One read from the socket can bring several notifications, and poll does not report those
    // already taken in, so the queue is emptied here.
    while (PGnotify* n = PQnotifies(conn_.get())) {
      const std::string payload = n->extra ? n->extra : "";
      PQfreemem(n);
      const auto m = DecodeClusterMessage(payload);
      if (!m || m->kind != ClusterMessage::Kind::kNotice) {
        log_.Info("notices: ignored a message that is not one ({} bytes)", payload.size());
        continue;
      }
      handler_(Notice{m->text, m->device_id});
    }
  }

  Store& store_;
  const std::string uri_;
  base::Clock& clock_;
  Log& log_;
  int wake_fd_ = -1;

  std::mutex mu_;
  bool stopping_ = false;
  bool retry_due_ = false;
  base::Timer retry_timer_;

  // The watching thread's own once it runs.
  PgConn conn_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Notices> NewPgNotices(Store& store, std::string uri, base::Clock& clock, Log& log) {
  return std::make_unique<PgNotices>(store, std::move(uri), clock, log);
}

std::unique_ptr<Notices> NewNotices(Store& store, const std::string& target, base::Clock& clock, Log& log) {
  if (store.dialect() == Dialect::kPostgres) return NewPgNotices(store, target, clock, log);
  return NewPolledNotices(store, clock, log);
}

}  // namespace orbivane::server
