// IPv4 UDP and TCP sockets with blocking calls and deadlines, for the direct path.
// Each call waits on its caller's thread; Close() from any thread wakes every call
// that waits on the socket. A passed deadline fails that call with ErrTimeout and
// leaves the socket usable.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orbivane::net {

extern const base::ErrorId ErrTimeout;  // "i/o timeout"; closed sockets give base::ErrClosed

inline constexpr base::TimePoint kNoDeadline = base::TimePoint::max();

// An IPv4 address (host byte order) and port.
struct Addr4 {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;

  std::string String() const;    // "1.2.3.4:5"
  std::string IPString() const;  // "1.2.3.4"
  friend bool operator==(const Addr4&, const Addr4&) = default;
};

// "a.b.c.d" → address in host byte order.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);
// "a.b.c.d:port" with numbers only.
std::optional<Addr4> ParseAddr4(std::string_view text);
// "host:port": numeric addresses directly, names through the system resolver (IPv4 only).
base::Result<Addr4> ResolveIPv4(std::string_view hostPort);

namespace detail {
struct Fd;
}

class UdpSocket {
 public:
  // Binds to local (ip 0 = all interfaces, port 0 = chosen by the system).
  static base::Result<UdpSocket> Bind(Addr4 local = {});

  Addr4 LocalAddr() const;
  // One datagram; never blocks for long (the kernel drops when its buffer is full).
  base::Result<void> SendTo(std::span<const std::uint8_t> data, Addr4 to) const;

  struct Received {
    std::size_t size = 0;
    Addr4 from;
  };
  // The next datagram, cut to buf's size.
  base::Result<Received> ReceiveFrom(std::span<std::uint8_t> buf,
                                     base::TimePoint deadline = kNoDeadline) const;

  void Close() const;

 private:
  explicit UdpSocket(std::shared_ptr<detail::Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<detail::Fd> fd_;
};

class TcpConn {
 public:
  // Connects within timeout.
  static base::Result<TcpConn> Dial(Addr4 to, base::Duration timeout);

  Addr4 LocalAddr() const;
  Addr4 RemoteAddr() const;
  base::Result<void> WriteAll(std::span<const std::uint8_t> data,
                              base::TimePoint deadline = kNoDeadline) const;
  // Exactly buf.size() bytes; the other side closing first is an error ("EOF").
  base::Result<void> ReadFull(std::span<std::uint8_t> buf, base::TimePoint deadline = kNoDeadline) const;
  // Ends the connection in both directions at once.
  void Close() const;

 private:
  friend class TcpListener;
  explicit TcpConn(std::shared_ptr<detail::Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<detail::Fd> fd_;
};

class TcpListener {
 public:
  static base::Result<TcpListener> Listen(Addr4 local);

  Addr4 LocalAddr() const;
  base::Result<TcpConn> Accept(base::TimePoint deadline = kNoDeadline) const;
  // Stops listening at once: later connections are refused.
  void Close() const;

 private:
  explicit TcpListener(std::shared_ptr<detail::Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<detail::Fd> fd_;
};

}  // namespace orbivane::net
