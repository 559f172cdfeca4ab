// The direct-path sockets on POSIX. Every socket is non-blocking; a call waits with
// poll() on its own thread, together with an eventfd that Close() signals, so a
// closing socket wakes every waiter at once. The descriptor itself is released only
// when the last handle goes, so no waiter ever polls a reused number.
#include "net/socket.hpp"

#include "base/text.hpp"
#include "net/socket_sys.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>

namespace orbivane::net {

namespace detail {

// Shared by the copies of a socket object and released with the last of them. Both descriptors are
// owned here and stay open after close(), so a call still running on another thread keeps valid
// numbers.
struct Fd {
  int fd = -1;
  int wake = -1;
  std::atomic<bool> closed{false};

  Fd(int f, int w) : fd(f), wake(w) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
  void close() {
    // The flag is set before the shutdown and the signal, so a waiter woken by either already
    // finds closed true. The exchange lets one caller through; repeated calls do nothing.
    if (closed.exchange(true)) return;
    ::shutdown(fd, SHUT_RDWR);
    // An eventfd takes an 8-byte count. Nobody reads it back, so it stays readable and wakes all
    // present and later waiters, not just one.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
};

}  // namespace detail

namespace {

using detail::Fd;

base::Error closedError() { return base::Error("use of closed network connection").with_id(base::ErrClosed); }
base::Error timeoutError() { return base::Error("i/o timeout").with_id(ErrTimeout); }

// Addr4 holds host byte order and the system wants network order: port 80 (0x0050) must be stored
// as the bytes 00 50.
sockaddr_in toSockaddr(Addr4 a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.ip);
  return sa;
}

Addr4 fromSockaddr(const sockaddr_in& sa) { return Addr4{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

base::Result<std::shared_ptr<Fd>> newSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::sys_error("socket", errno));
  // Until the Fd exists nothing owns the descriptors, so a failure here has to close fd by hand,
  // with errno saved first because close may change it.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(base::sys_error("eventfd", e));
  }
  return std::make_shared<Fd>(fd, wake);
}

// Waits until fd is ready for events, the deadline passes, or the socket is closed.
base::Result<void> waitFor(const Fd& s, short events, base::TimePoint deadline) {
  for (;;) {
    if (s.closed.load()) return base::fail(closedError());
    int timeoutMs = -1;
    // The time left is worked out again on each round, so interruptions by signals do not lengthen
    // the wait. A deadline already passed fails without polling.
    if (deadline != kNoDeadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) return base::fail(timeoutError());
      // Rounded up: 0.4 ms left becomes 1 ms, where 0 would make the loop spin until the deadline.
      // Waits beyond INT_MAX ms are cut and simply go round again.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    pollfd fds[2] = {{s.fd, events, 0}, {s.wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sys_error("poll", errno));
    }
    // Closing wins over readiness, since the shutdown itself can make the socket look ready.
    if (s.closed.load() || (fds[1].revents & POLLIN)) return base::fail(closedError());
    // Error and hang-up bits count as ready too; the caller's next system call then reports the
    // actual error. When poll timed out (n is 0), the top of the loop decides whether the deadline
    // has passed.
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

Addr4 localOf(const Fd& s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

Addr4 remoteOf(const Fd& s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

}  // namespace

// Blocks in the system resolver, with no deadline, and takes the first address it returns.
base::Result<std::uint32_t> detail::lookupIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::fail(base::errorf("lookup {}: {}", host, rc != 0 ? ::gai_strerror(rc) : "no such host"));
  }
  // AF_INET in the hints makes this cast valid. The address is copied out before the list is
  // freed.
  const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return ip;
}

// UDP.

base::Result<UdpSocket> UdpSocket::Bind(Addr4 local) {
  auto s = newSocket(SOCK_DGRAM);
  if (!s) return base::fail(s.error());
  const sockaddr_in sa = toSockaddr(local);
  if (::bind((*s)->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::fail(base::sys_error("bind", local.String(), errno));
  }
  return UdpSocket(std::move(*s));
}

Addr4 UdpSocket::LocalAddr() const { return localOf(*fd_); }

base::Result<void> UdpSocket::SendTo(std::span<const std::uint8_t> data, Addr4 to) const {
  const sockaddr_in sa = toSockaddr(to);
  for (;;) {
    if (fd_->closed.load()) return base::fail(closedError());
    const auto n = ::sendto(fd_->fd, data.data(), data.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    // A datagram is sent whole or not at all, so there is no partial count to handle.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The send buffer is full: wait briefly for room rather than drop at once.
      auto w = waitFor(*fd_, POLLOUT, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      // No room within 100 ms ends the call with ErrTimeout.
      if (!w) return base::fail(w.error());
      continue;
    }
    return base::fail(base::sys_error("write udp", to.String(), errno));
  }
}

base::Result<UdpSocket::Received> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buf,
                                                         base::TimePoint deadline) const {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Reads first and waits only when nothing is queued, so a datagram already there is delivered
    // even after the deadline.
    const auto n =
        ::recvfrom(fd_->fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    // Checked after the read because a shut-down socket can return 0 bytes, which would otherwise
    // pass for an empty datagram.
    if (fd_->closed.load()) return base::fail(closedError());
    // MSG_TRUNC makes n the datagram's full length: 1500 bytes read into a 1200-byte buffer give n
    // = 1500 and a size of 1200.
    if (n >= 0) return Received{std::min(static_cast<std::size_t>(n), buf.size()), fromSockaddr(sa)};
    if (errno == EINTR) continue;
    // ICMP errors of earlier sends surface here; they say nothing about the next datagram.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::sys_error("read udp", errno));
    auto w = waitFor(*fd_, POLLIN, deadline);
    if (!w) return base::fail(w.error());
  }
}

// Wakes the waiters; the descriptor, and with it the bound port, is released when the last copy of
// the socket goes.
void UdpSocket::Close() const { fd_->close(); }

// TCP.

base::Result<TcpConn> TcpConn::Dial(Addr4 to, base::Duration timeout) {
  auto s = newSocket(SOCK_STREAM);
  if (!s) return base::fail(s.error());
  const sockaddr_in sa = toSockaddr(to);
  if (::connect((*s)->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; any
    // other error is final.
    if (errno != EINPROGRESS) return base::fail(base::sys_error("dial tcp", to.String(), errno));
    auto w = waitFor(**s, POLLOUT, std::chrono::steady_clock::now() + timeout);
    if (!w) {
      // Rebuilt to name the address while keeping the id, so callers can still test for
      // ErrTimeout.
      if (is(w.error(), ErrTimeout))
        return base::fail(base::errorf("dial tcp {}: i/o timeout", to.String()).with_id(ErrTimeout));
      return base::fail(w.error());
    }
    // The socket becomes writable on failure as well as on success; SO_ERROR tells which, with 0
    // for connected.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt((*s)->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::fail(base::sys_error("dial tcp", to.String(), err));
  }
  // Turns off Nagle's algorithm, so small writes are not held back to be merged with later ones.
  const int one = 1;
  ::setsockopt((*s)->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return TcpConn(std::move(*s));
}

Addr4 TcpConn::LocalAddr() const { return localOf(*fd_); }
Addr4 TcpConn::RemoteAddr() const { return remoteOf(*fd_); }

base::Result<void> TcpConn::WriteAll(std::span<const std::uint8_t> data, base::TimePoint deadline) const {
  while (!data.empty()) {
    if (fd_->closed.load()) return base::fail(closedError());
    const auto n = ::send(fd_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part: of 1000 bytes with 600 taken, the loop goes on with the last 400.
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline matters only when the send buffer is full; data the kernel accepts at once
      // goes out regardless.
      auto w = waitFor(*fd_, POLLOUT, deadline);
      if (!w) return base::fail(w.error());
      continue;
    }
    return base::fail(base::sys_error("write tcp", errno));
  }
  return {};
}

base::Result<void> TcpConn::ReadFull(std::span<std::uint8_t> buf, base::TimePoint deadline) const {
  // An empty buf succeeds without touching the socket.
  while (!buf.empty()) {
    if (fd_->closed.load()) return base::fail(closedError());
    const auto n = ::recv(fd_->fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      buf = buf.subspan(static_cast<std::size_t>(n));
      continue;
    }
    // The other side has finished sending. This is an error even between messages, when no byte of
    // buf was filled.
    if (n == 0) return base::fail(base::Error("EOF"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = waitFor(*fd_, POLLIN, deadline);
      if (!w) return base::fail(w.error());
      continue;
    }
    return base::fail(base::sys_error("read tcp", errno));
  }
  return {};
}

void TcpConn::Close() const { fd_->close(); }

base::Result<TcpListener> TcpListener::Listen(Addr4 local) {
  auto s = newSocket(SOCK_STREAM);
  if (!s) return base::fail(s.error());
  // Lets the port be bound again while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt((*s)->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = toSockaddr(local);
  if (::bind((*s)->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::fail(base::sys_error("listen tcp", local.String(), errno));
  }
  if (::listen((*s)->fd, 16) != 0) return base::fail(base::sys_error("listen tcp", local.String(), errno));
  return TcpListener(std::move(*s));
}

Addr4 TcpListener::LocalAddr() const { return localOf(*fd_); }

base::Result<TcpConn> TcpListener::Accept(base::TimePoint deadline) const {
  for (;;) {
    if (fd_->closed.load()) return base::fail(closedError());
    // The flags are given here because accepted sockets do not inherit non-blocking mode from the
    // listener on Linux.
    const int fd = ::accept4(fd_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A connection gets its own eventfd, so closing the listener leaves accepted connections
      // running.
      const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wake < 0) {
        const int e = errno;
        ::close(fd);
        return base::fail(base::sys_error("eventfd", e));
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return TcpConn(std::make_shared<Fd>(fd, wake));
    }
    // ECONNABORTED means that a client gave up while queued; the next one may be fine.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::sys_error("accept", errno));
    // Another thread may take the connection between the wake-up and accept4, which then reports
    // EAGAIN and leads back here.
    auto w = waitFor(*fd_, POLLIN, deadline);
    if (!w) return base::fail(w.error());
  }
}

void TcpListener::Close() const { fd_->close(); }

}  // namespace orbivane::net
