// The direct-path sockets on Winsock. Every socket is non-blocking; a call waits with
// select() on its own thread, together with a wake socket: a loopback UDP socket
// connected to itself, which Close() makes readable by sending it one datagram that
// nobody reads, so every waiter wakes at once and any later wait returns at once.
// (select and loopback UDP behave the same on Windows and under wine; closing a
// socket that another thread waits on does not reliably wake that thread.)
//
// Close() releases the socket itself: it waits until the calls inside it have left
// (they wake at once), then closes the handle, so that a closed listener refuses
// connections and no call ever uses a reused handle value.
#include "net/socket.hpp"

#include "base/utf.hpp"
#include "base/win32.hpp"
#include "net/socket_sys.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace orbivane::net {

namespace {

// Reports of ICMP "port unreachable" on UDP sockets; off: they say nothing about the
// next datagram. (Not in mingw's headers.)
constexpr DWORD kSioUdpConnReset = _WSAIOW(IOC_VENDOR, 12);

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  UniqueSocket(UniqueSocket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  UniqueSocket& operator=(UniqueSocket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  ~UniqueSocket() { reset(); }
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }
  void reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(std::exchange(s_, INVALID_SOCKET));
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// The system's text for a Winsock (or Win32) error code.
std::string reason(int code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
  std::string out;
  if (n > 0) out = base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) return fmt::format("Winsock error {}", code);
  return fmt::format("{} ({})", out, code);
}

base::Error wsaError(std::string_view op, int code) { return base::errorf("{}: {}", op, reason(code)); }
base::Error wsaError(std::string_view op, std::string_view what, int code) {
  return base::errorf("{} {}: {}", op, what, reason(code));
}

// Winsock is started once for the process and never stopped: sockets may be in use
// until the process ends.
base::Result<void> winsock() {
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return base::fail(wsaError("WSAStartup", rc));
  return {};
}

sockaddr_in toSockaddr(Addr4 a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.ip);
  return sa;
}

Addr4 fromSockaddr(const sockaddr_in& sa) { return Addr4{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

base::Result<void> nonBlocking(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return base::fail(wsaError("ioctlsocket", ::WSAGetLastError()));
  return {};
}

base::Result<UniqueSocket> rawSocket(int type, int protocol) {
  if (auto w = winsock(); !w) return base::fail(w.error());
  UniqueSocket s(::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) return base::fail(wsaError("socket", ::WSAGetLastError()));
  if (auto nb = nonBlocking(s.get()); !nb) return base::fail(nb.error());
  return s;
}

// A loopback UDP socket connected to itself.
base::Result<UniqueSocket> wakeSocket() {
  auto s = rawSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (!s) return s;
  sockaddr_in sa = toSockaddr(Addr4{INADDR_LOOPBACK, 0});
  int len = sizeof sa;
  if (::bind(s->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s->get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(s->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::fail(wsaError("wake socket", ::WSAGetLastError()));
  }
  return s;
}

}  // namespace

namespace detail {

struct Fd {
  UniqueSocket sock;
  UniqueSocket wake;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable idle;
  int users = 0;  // calls inside the socket (under mu)

  Fd(UniqueSocket s, UniqueSocket w) : sock(std::move(s)), wake(std::move(w)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  void close() {
    std::unique_lock lock(mu);
    if (closed.exchange(true)) return;
    const char one = 1;
    ::send(wake.get(), &one, 1, 0);
    idle.wait(lock, [this] { return users == 0; });
    ::shutdown(sock.get(), SD_BOTH);
    sock.reset();
  }
};

}  // namespace detail

namespace {

using detail::Fd;

base::Error closedError() { return base::Error("use of closed network connection").with_id(base::ErrClosed); }
base::Error timeoutError() { return base::Error("i/o timeout").with_id(ErrTimeout); }

// A call inside an open socket: while it lasts, Close() leaves the handle open.
class Use {
 public:
  explicit Use(Fd& f) : f_(f) {
    std::lock_guard lock(f.mu);
    ok_ = !f.closed.load();
    if (ok_) ++f.users;
  }
  ~Use() {
    if (!ok_) return;
    std::lock_guard lock(f_.mu);
    if (--f_.users == 0) f_.idle.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  Fd& f_;
  bool ok_ = false;
};

base::Result<std::shared_ptr<Fd>> newFd(UniqueSocket s) {
  auto wake = wakeSocket();
  if (!wake) return base::fail(wake.error());
  return std::make_shared<Fd>(std::move(s), std::move(*wake));
}

base::Result<std::shared_ptr<Fd>> newSocket(int type, int protocol) {
  auto s = rawSocket(type, protocol);
  if (!s) return base::fail(s.error());
  return newFd(std::move(*s));
}

enum class Want { Read, Write, Connect };

// Waits until the socket is ready, the deadline passes, or the socket is closed.
// Called inside a Use.
base::Result<void> waitFor(const Fd& f, Want want, base::TimePoint deadline) {
  for (;;) {
    if (f.closed.load()) return base::fail(closedError());
    timeval tv{};
    timeval* timeout = nullptr;
    if (deadline != kNoDeadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) return base::fail(timeoutError());
      // At most an hour per wait; the loop goes on after it.
      const long long us = std::min<long long>(std::chrono::ceil<std::chrono::microseconds>(left).count(),
                                               3'600'000'000LL);
      tv.tv_sec = static_cast<long>(us / 1'000'000);
      tv.tv_usec = static_cast<long>(us % 1'000'000);
      timeout = &tv;
    }
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(f.wake.get(), &rd);
    const SOCKET s = f.sock.get();
    if (want == Want::Read) FD_SET(s, &rd);
    if (want != Want::Read) FD_SET(s, &wr);
    if (want == Want::Connect) FD_SET(s, &ex);  // a failed connect shows up only here
    const int n = ::select(0, &rd, &wr, &ex, timeout);
    if (n == SOCKET_ERROR) return base::fail(wsaError("select", ::WSAGetLastError()));
    if (f.closed.load() || FD_ISSET(f.wake.get(), &rd)) return base::fail(closedError());
    if (n > 0) return {};
  }
}

Addr4 localOf(Fd& f) {
  Use use(f);
  if (!use) return {};
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(f.sock.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

Addr4 remoteOf(Fd& f) {
  Use use(f);
  if (!use) return {};
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getpeername(f.sock.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

void noDelay(SOCKET s) {
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// send and recv take an int count.
int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

struct AddrInfoFree {
  void operator()(ADDRINFOW* p) const { ::FreeAddrInfoW(p); }
};

}  // namespace

base::Result<std::uint32_t> detail::lookupIPv4(const std::string& host) {
  if (auto w = winsock(); !w) return base::fail(w.error());
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  ADDRINFOW* res = nullptr;
  const int rc = ::GetAddrInfoW(base::win32::widen(host).c_str(), nullptr, &hints, &res);
  const std::unique_ptr<ADDRINFOW, AddrInfoFree> owned(res);
  if (rc != 0) return base::fail(base::errorf("lookup {}: {}", host, reason(rc)));
  if (res == nullptr) return base::fail(base::errorf("lookup {}: no such host", host));
  return ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
}

// UDP.

base::Result<UdpSocket> UdpSocket::Bind(Addr4 local) {
  auto s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (!s) return base::fail(s.error());
  const SOCKET sock = (*s)->sock.get();
  BOOL off = FALSE;
  DWORD unused = 0;
  ::WSAIoctl(sock, kSioUdpConnReset, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
  const sockaddr_in sa = toSockaddr(local);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::fail(wsaError("bind", local.String(), ::WSAGetLastError()));
  }
  return UdpSocket(std::move(*s));
}

Addr4 UdpSocket::LocalAddr() const { return localOf(*fd_); }

base::Result<void> UdpSocket::SendTo(std::span<const std::uint8_t> data, Addr4 to) const {
  Use use(*fd_);
  if (!use) return base::fail(closedError());
  const sockaddr_in sa = toSockaddr(to);
  for (;;) {
    if (fd_->closed.load()) return base::fail(closedError());
    const int n = ::sendto(fd_->sock.get(), reinterpret_cast<const char*>(data.data()), chunk(data.size()), 0,
                           reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n != SOCKET_ERROR) return {};
    const int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      // The send buffer is full: wait briefly for room rather than drop at once.
      auto w = waitFor(*fd_, Want::Write, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      if (!w) return base::fail(w.error());
      continue;
    }
    return base::fail(wsaError("write udp", to.String(), e));
  }
}

base::Result<UdpSocket::Received> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buf,
                                                         base::TimePoint deadline) const {
  Use use(*fd_);
  if (!use) return base::fail(closedError());
  for (;;) {
    sockaddr_in sa{};
    int len = sizeof sa;
    const int n = ::recvfrom(fd_->sock.get(), reinterpret_cast<char*>(buf.data()), chunk(buf.size()), 0,
                             reinterpret_cast<sockaddr*>(&sa), &len);
    if (fd_->closed.load()) return base::fail(closedError());
    if (n != SOCKET_ERROR) return Received{static_cast<std::size_t>(n), fromSockaddr(sa)};
    const int e = ::WSAGetLastError();
    // A datagram longer than buf: the rest of it is dropped.
    if (e == WSAEMSGSIZE) return Received{buf.size(), fromSockaddr(sa)};
    // ICMP errors of earlier sends, should the system report them anyway.
    if (e == WSAECONNRESET || e == WSAENETRESET || e == WSAEHOSTUNREACH || e == WSAENETUNREACH) continue;
    if (e != WSAEWOULDBLOCK) return base::fail(wsaError("read udp", e));
    auto w = waitFor(*fd_, Want::Read, deadline);
    if (!w) return base::fail(w.error());
  }
}

void UdpSocket::Close() const { fd_->close(); }

// TCP.

base::Result<TcpConn> TcpConn::Dial(Addr4 to, base::Duration timeout) {
  auto s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (!s) return base::fail(s.error());
  Fd& f = **s;
  const sockaddr_in sa = toSockaddr(to);
  if (::connect(f.sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return base::fail(wsaError("dial tcp", to.String(), e));
    auto w = waitFor(f, Want::Connect, std::chrono::steady_clock::now() + timeout);
    if (!w) {
      if (is(w.error(), ErrTimeout))
        return base::fail(base::errorf("dial tcp {}: i/o timeout", to.String()).with_id(ErrTimeout));
      return base::fail(w.error());
    }
    int err = 0;
    int len = sizeof err;
    ::getsockopt(f.sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return base::fail(wsaError("dial tcp", to.String(), err));
  }
  noDelay(f.sock.get());
  return TcpConn(std::move(*s));
}

Addr4 TcpConn::LocalAddr() const { return localOf(*fd_); }
Addr4 TcpConn::RemoteAddr() const { return remoteOf(*fd_); }

base::Result<void> TcpConn::WriteAll(std::span<const std::uint8_t> data, base::TimePoint deadline) const {
  Use use(*fd_);
  if (!use) return base::fail(closedError());
  while (!data.empty()) {
    if (fd_->closed.load()) return base::fail(closedError());
    const int n = ::send(fd_->sock.get(), reinterpret_cast<const char*>(data.data()), chunk(data.size()), 0);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    const int e = n == SOCKET_ERROR ? ::WSAGetLastError() : WSAEWOULDBLOCK;
    if (e == WSAEWOULDBLOCK) {
      auto w = waitFor(*fd_, Want::Write, deadline);
      if (!w) return base::fail(w.error());
      continue;
    }
    return base::fail(wsaError("write tcp", e));
  }
  return {};
}

base::Result<void> TcpConn::ReadFull(std::span<std::uint8_t> buf, base::TimePoint deadline) const {
  Use use(*fd_);
  if (!use) return base::fail(closedError());
  while (!buf.empty()) {
    if (fd_->closed.load()) return base::fail(closedError());
    const int n = ::recv(fd_->sock.get(), reinterpret_cast<char*>(buf.data()), chunk(buf.size()), 0);
    if (n > 0) {
      buf = buf.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return base::fail(base::Error("EOF"));
    const int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      auto w = waitFor(*fd_, Want::Read, deadline);
      if (!w) return base::fail(w.error());
      continue;
    }
    return base::fail(wsaError("read tcp", e));
  }
  return {};
}

void TcpConn::Close() const { fd_->close(); }

base::Result<TcpListener> TcpListener::Listen(Addr4 local) {
  auto s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (!s) return base::fail(s.error());
  const SOCKET sock = (*s)->sock.get();
  // Windows lets a second socket bind a port in use unless it is exclusive; its
  // listeners have no TIME_WAIT trouble that SO_REUSEADDR would solve.
  const BOOL one = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  const sockaddr_in sa = toSockaddr(local);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::fail(wsaError("listen tcp", local.String(), ::WSAGetLastError()));
  }
  if (::listen(sock, 16) != 0) return base::fail(wsaError("listen tcp", local.String(), ::WSAGetLastError()));
  return TcpListener(std::move(*s));
}

Addr4 TcpListener::LocalAddr() const { return localOf(*fd_); }

base::Result<TcpConn> TcpListener::Accept(base::TimePoint deadline) const {
  Use use(*fd_);
  if (!use) return base::fail(closedError());
  for (;;) {
    if (fd_->closed.load()) return base::fail(closedError());
    UniqueSocket conn(::accept(fd_->sock.get(), nullptr, nullptr));
    if (conn) {
      // Accepted sockets take the listener's options; made sure of anyway.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(conn.get()), HANDLE_FLAG_INHERIT, 0);
      if (auto nb = nonBlocking(conn.get()); !nb) return base::fail(nb.error());
      noDelay(conn.get());
      auto f = newFd(std::move(conn));
      if (!f) return base::fail(f.error());
      return TcpConn(std::move(*f));
    }
    const int e = ::WSAGetLastError();
    if (e == WSAECONNRESET) continue;  // the client gave up before we took it
    if (e != WSAEWOULDBLOCK) return base::fail(wsaError("accept", e));
    auto w = waitFor(*fd_, Want::Read, deadline);
    if (!w) return base::fail(w.error());
  }
}

void TcpListener::Close() const { fd_->close(); }

}  // namespace orbivane::net
