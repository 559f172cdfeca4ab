// The relay connection as a session uses it: whole messages in, whole frames out.
// Host and controller sessions talk to this interface, so that their tests can hand
// them a fake relay instead of a WebSocket server.
#pragma once

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "link/conn.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace orbivane::link {

// Sends one frame to the other side of a session.
using SendFrameFn = std::function<base::Result<void>(std::span<const std::uint8_t>)>;

// Thread contract: one Read and one Write may run at the same time, each on its own
// thread (writers serialise among themselves); Close may be called from any thread and
// makes a Read or Write in progress return with an error.
class Relay {
 public:
  virtual ~Relay() = default;
  // The next whole message; fails when nothing arrives within timeout (the relay is
  // then ended) or the connection ends.
  virtual base::Result<base::Bytes> Read(base::Duration timeout) = 0;
  // One frame as one binary message; a write that takes longer than timeout fails and
  // ends the relay.
  virtual base::Result<void> Write(std::span<const std::uint8_t> frame, base::Duration timeout) = 0;
  virtual void Close() = 0;
};

// A Relay over a WebSocket connection; deadlines are read from clock.
class ConnRelay final : public Relay {
 public:
  ConnRelay(Conn conn, base::Clock& clock) : conn_(std::move(conn)), clock_(clock) {}
  base::Result<base::Bytes> Read(base::Duration timeout) override {
    auto msg = conn_.Read(clock_.now() + timeout);
    if (!msg) return base::fail(std::move(msg.error()));
    return std::move(msg->data);
  }
  base::Result<void> Write(std::span<const std::uint8_t> frame, base::Duration timeout) override {
    return conn_.WriteBinary(frame, clock_.now() + timeout);
  }
  void Close() override { conn_.Close(); }

 private:
  Conn conn_;
  base::Clock& clock_;
};

}  // namespace orbivane::link
