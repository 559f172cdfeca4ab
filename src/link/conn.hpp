// A WebSocket connection with blocking calls and deadlines. All I/O runs on the
// network runtime (on Windows: WinHTTP's threads); each call waits on its caller's
// thread for its own operation.
#pragma once

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orbivane::link {

// Distinguished errors of a connection. A connection closed here (Close, or a
// passed deadline, after which every later call fails) gives base::ErrClosed.
extern const base::ErrorId ErrTimeout;        // a deadline passed; the connection is ended
extern const base::ErrorId ErrMessageTooBig;  // an incoming message over kReadLimit
extern const base::ErrorId ErrPeerClosed;     // the peer sent a close frame

// Payload of ErrPeerClosed.
struct CloseStatus {
  int code = 0;
  std::string reason;
};

// Incoming messages larger than this end the connection; nothing that size is
// allocated.
inline constexpr std::size_t kReadLimit = std::size_t{16} << 20;

// For calls without a deadline.
inline constexpr base::TimePoint kNoDeadline = base::TimePoint::max();

enum class MessageKind : std::uint8_t { Text, Binary };

struct Message {
  MessageKind kind = MessageKind::Binary;
  base::Bytes data;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

namespace detail {
class ConnCore;
}

// Thread contract: one Read, one Write (text or binary) and one Ping/Pong may run at
// the same time, each on its own thread; a second call of the same kind while one
// runs fails at once. Close() may be called from any thread at any time. A deadline
// that passes ends the connection (the call gives ErrTimeout). Incoming pings are
// answered while a Read runs; incoming pongs are consumed.
class Conn {
 public:
  explicit Conn(std::shared_ptr<detail::ConnCore> core);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection.
  ~Conn();

  // The next whole text or binary message. The message is read straight into its
  // own buffer.
  base::Result<Message> Read(base::TimePoint deadline = kNoDeadline);

  // Whole messages; the bytes are sent from the caller's memory.
  base::Result<void> WriteBinary(std::span<const std::uint8_t> data, base::TimePoint deadline = kNoDeadline);
  base::Result<void> WriteText(std::string_view text, base::TimePoint deadline = kNoDeadline);

  // Control frames; the payload is at most 125 bytes. The Windows build (WinHTTP)
  // cannot send them: there they fail, and the connection stays usable.
  base::Result<void> Ping(std::string_view payload, base::TimePoint deadline = kNoDeadline);
  base::Result<void> Pong(std::string_view payload, base::TimePoint deadline = kNoDeadline);

  // Ends the connection at once (no closing handshake); calls blocked in other
  // threads return promptly with an error. Later calls do nothing.
  void Close();

 private:
  std::shared_ptr<detail::ConnCore> core_;
};

}  // namespace orbivane::link
