// Internal to the link module: what a platform's WebSocket file (ws_beast.cpp,
// ws_winhttp.cpp) implements behind Conn, and the dial it provides (endpoint.hpp).
#pragma once

#include "base/error.hpp"
#include "link/conn.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orbivane::link::detail {

class ConnCore {
 public:
  virtual ~ConnCore() = default;
  virtual base::Result<Message> read(base::TimePoint deadline) = 0;
  virtual base::Result<void> write(MessageKind kind, const std::uint8_t* data, std::size_t size,
                                   base::TimePoint deadline) = 0;
  virtual base::Result<void> control(bool ping, std::string_view payload, base::TimePoint deadline) = 0;
  virtual void close() = 0;
};

// The error of every call on a connection closed here.
base::Error closedError();

}  // namespace orbivane::link::detail
