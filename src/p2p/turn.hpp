// The peer's TURN path: one allocation on the first usable TURN/UDP server of the
// session's ICE list, used as a packet connection to the other side's relayed address.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/socket.hpp"
#include "p2p/turn_client.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace orbivane::p2p {

// The first turn: URL (not turns:, not transport=tcp) as host:port.
base::Result<std::string> turnServerAddr(const std::vector<std::string>& urls);

class turnPath {
 public:
  turnPath(std::shared_ptr<TurnClient> cl, std::unique_ptr<TurnAllocation> alloc);
  ~turnPath();
  turnPath(const turnPath&) = delete;
  turnPath& operator=(const turnPath&) = delete;

  const std::string& Relayed() const { return relayed_; }
  base::Result<void> SendTo(std::span<const std::uint8_t> data, const net::Addr4& peer);
  base::Result<TurnAllocation::Received> Read(std::span<std::uint8_t> buf);
  void Close();

 private:
  std::shared_ptr<TurnClient> cl_;
  std::unique_ptr<TurnAllocation> alloc_;
  std::string relayed_;
  std::once_flag once_;
};

base::Result<std::unique_ptr<turnPath>> newTURNPath(const std::vector<std::string>& urls,
                                                    const std::string& user, const std::string& password,
                                                    base::Duration timeout,
                                                    const std::function<void(const std::string&)>& log);

}  // namespace orbivane::p2p
