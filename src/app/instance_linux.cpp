/*
 * Lets one run per configuration folder hold a flock and answer later runs over a local socket.
 * Claim either takes the lock and starts a thread in serve, or finds it taken, sends the holder
 * one request line and parses one reply line. To end, the destructor writes to the wake pipe,
 * serve returns, and the thread is joined before the descriptors close.
 */
#include "app/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace orbivane::app {

namespace {

constexpr int kAnswerWaitMs = 3000;

struct fd {
  int v = -1;
  fd() = default;
  explicit fd(int x) : v(x) {}
  fd(fd&& o) noexcept : v(std::exchange(o.v, -1)) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) {
      reset();
      v = std::exchange(o.v, -1);
    }
    return *this;
  }
  ~fd() { reset(); }
  void reset() {
    if (v >= 0) ::close(v);
    v = -1;
  }
};

// An abstract socket name for the folder (no file to leave behind, no path length
// limit); only processes of the same user are answered.
sockaddr_un addressFor(const std::filesystem::path& dir, socklen_t& len) {
  const std::string key = std::filesystem::weakly_canonical(dir).string();
  const auto hash = std::hash<std::string>{}(key);
  // With uid 1000 the name has 9 + 4 + 1 + 16 = 30 bytes; a ten-digit uid gives 36, well within
  // sun_path, so the copy needs no length check.
  const std::string name = fmt::format("orbivane-{}-{:016x}", ::getuid(), hash);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  a.sun_path[0] = '\0';
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // An abstract name has no terminator: len alone marks its end, and bind and connect must pass
  // the same one.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

bool sameUser(int conn) {
  ucred cred{};
  socklen_t n = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return false;
  return cred.uid == ::getuid();
}

std::string kindName(RunKind k) { return k == RunKind::kDesktop ? "desktop" : "headless"; }

// Reads one line (bounded) within the wait.
std::string readLine(int conn, int waitMs) {
  std::string line;
  char buf[512];
  while (line.size() < 4096) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) break;
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    // Text after the newline is dropped, as a connection carries one line each way. A timeout or
    // close returns what came so far.
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return line;
}

void writeAll(int conn, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; a plain write would raise
    // SIGPIPE.
    const ssize_t n = ::send(conn, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Members are destroyed in reverse order, so thread must stay last: it is joined while the
// descriptors and raise still exist. lock goes after listener, so the next holder finds the
// address free to bind.
struct Instance::Held {
  fd lock;
  fd listener;
  fd wakeRead, wakeWrite;
  RunKind kind = RunKind::kDesktop;
  std::function<std::string()> raise;
  std::jthread thread;

  void serve() {
    for (;;) {
      pollfd p[2] = {{listener.v, POLLIN, 0}, {wakeRead.v, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      fd conn(::accept4(listener.v, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.v < 0 || !sameUser(conn.v)) continue;
      const std::string ask = readLine(conn.v, 1000);
      std::string detail;
      if (ask == "raise" && kind == RunKind::kDesktop && raise) detail = raise();
      writeAll(conn.v, kindName(kind) + (detail.empty() ? "" : " " + detail) + "\n");
    }
  }
};

Instance::Instance(std::unique_ptr<Held> held) : held_(std::move(held)) {}

Instance::~Instance() {
  // wakeWrite is empty when Claim could not listen, and then no thread runs. The join waits for a
  // raise in progress, so raise itself must not destroy the object.
  if (held_->wakeWrite.v >= 0) (void)!::write(held_->wakeWrite.v, "x", 1);
  if (held_->thread.joinable()) held_->thread.join();
}

base::Result<std::variant<std::unique_ptr<Instance>, OtherRun>> Instance::Claim(
    const std::filesystem::path& dir, RunKind kind, std::function<std::string()> raise) {
  const auto lockPath = dir / "instance.lock";
  // The file stays on disk; only the flock on it counts. O_CLOEXEC keeps programs started by this
  // run from inheriting the lock.
  fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.v < 0) return base::fail(fmt::format("打开 {} 失败: {}", lockPath.string(), std::strerror(errno)));
  socklen_t len = 0;
  const sockaddr_un addr = addressFor(dir, len);

  if (::flock(lock.v, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(fmt::format("锁定 {} 失败: {}", lockPath.string(), std::strerror(errno)));
    // Another run holds it: ask what it is.
    fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (conn.v < 0 || ::connect(conn.v, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
      return OtherRun{.kind = RunKind::kHeadless, .detail = {}, .answered = false};  // never a second agent
    writeAll(conn.v, kind == RunKind::kDesktop ? "raise\n" : "ask\n");
    const std::string line = readLine(conn.v, kAnswerWaitMs);
    OtherRun other;
    // A reply of "desktop abc" gives kDesktop with detail "abc"; an empty line after a timeout
    // gives answered = false and kHeadless.
    other.answered = line.starts_with("desktop") || line.starts_with("headless");
    other.kind = line.starts_with("desktop") ? RunKind::kDesktop : RunKind::kHeadless;
    if (auto sp = line.find(' '); sp != std::string::npos) other.detail = line.substr(sp + 1);
    return other;
  }

  auto held = std::make_unique<Held>();
  held->lock = std::move(lock);
  held->kind = kind;
  held->raise = std::move(raise);
  held->listener = fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (held->listener.v < 0 || ::bind(held->listener.v, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(held->listener.v, 4) != 0) {
    // The lock alone still keeps a second run out; only raising is lost.
    held->listener.reset();
    return std::unique_ptr<Instance>(new Instance(std::move(held)));
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::fail(fmt::format("pipe: {}", std::strerror(errno)));
  held->wakeRead = fd(pipefd[0]);
  held->wakeWrite = fd(pipefd[1]);
  // Moving held leaves the Held where it is, so h stays valid. Its fields are set before the
  // thread starts, so serve reads them without a mutex.
  Held* h = held.get();
  held->thread = std::jthread([h] { h->serve(); });
  return std::unique_ptr<Instance>(new Instance(std::move(held)));
}

}  // namespace orbivane::app
