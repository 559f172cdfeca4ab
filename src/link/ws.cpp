// Conn over the platform's connection core (ws_beast.cpp on Linux, ws_winhttp.cpp on
// Windows).
#include "link/conn.hpp"

#include "link/conn_core.hpp"

namespace orbivane::link {

// Forwards the calls of a Conn to the platform core behind it and defines the error ids that
// callers test for. A Conn whose core has been moved away answers reads, writes and control frames
// with the closed error instead of using a null pointer, and Close() on it does nothing.
// Destroying a Conn closes its connection.
const base::ErrorId ErrTimeout("i/o timeout");
const base::ErrorId ErrMessageTooBig("message too big");
const base::ErrorId ErrPeerClosed("peer closed");

base::Error detail::closedError() { return base::Error("连接已关闭").with_id(base::ErrClosed); }

Conn::Conn(std::shared_ptr<detail::ConnCore> core) : core_(std::move(core)) {}
// The moved-from Conn is left with a null core, so its destructor does not close the connection
// that has just changed hands.
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // Releasing the pointer alone would not be a close, because the core is shared and a running
    // operation may still hold it.
    Close();
    core_ = std::move(other.core_);
  }
  return *this;
}
Conn::~Conn() { Close(); }

base::Result<Message> Conn::Read(base::TimePoint deadline) {
  if (!core_) return base::fail(detail::closedError());
  return core_->read(deadline);
}

base::Result<void> Conn::WriteBinary(std::span<const std::uint8_t> data, base::TimePoint deadline) {
  if (!core_) return base::fail(detail::closedError());
  return core_->write(MessageKind::Binary, data.data(), data.size(), deadline);
}

base::Result<void> Conn::WriteText(std::string_view text, base::TimePoint deadline) {
  if (!core_) return base::fail(detail::closedError());
  return core_->write(MessageKind::Text, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                      deadline);
}

base::Result<void> Conn::Ping(std::string_view payload, base::TimePoint deadline) {
  if (!core_) return base::fail(detail::closedError());
  // The flag picks the frame: true for ping, false for pong.
  return core_->control(true, payload, deadline);
}

base::Result<void> Conn::Pong(std::string_view payload, base::TimePoint deadline) {
  if (!core_) return base::fail(detail::closedError());
  return core_->control(false, payload, deadline);
}

void Conn::Close() {
  if (core_) core_->close();
}

}  // namespace orbivane::link
