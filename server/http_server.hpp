// The network front: accepts connections (plain or TLS), reads HTTP requests,
// hands them to Routes on worker threads, and turns accepted upgrades into agent
// control channels and relay connections.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/config.hpp"
#include "server/control_hub.hpp"
#include "server/log.hpp"
#include "server/routes.hpp"

#include <functional>
#include <memory>
#include <string>

namespace orbivane::server {

class HttpServer {
 public:
  // Request bodies above this size are refused with 413.
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  // Largest relayed message; a larger one ends that connection.
  static constexpr std::size_t kMaxRelayMessage = std::size_t{16} << 20;
  // Largest message an agent may send on the control channel.
  static constexpr std::size_t kMaxAgentMessage = 64 * 1024;

  // Binds the listening socket; nothing is served before Run().
  static base::Result<std::unique_ptr<HttpServer>> Start(const Config& config, Routes& routes,
                                                         ControlHub& control, Log& log, base::Clock& clock);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, for example "127.0.0.1:43117".
  std::string Address() const;
  // Serves until SIGINT, SIGTERM or Stop(), then stops accepting and returns; the
  // connections already there go on until Close(). A second signal calls hurry (on
  // a network thread).
  void Run(std::function<void()> hurry = {});
  // Safe from any thread.
  void Stop();
  // Waits up to linger for the agent and relay connections to end, then ends the
  // network threads and with them every connection left. The destructor does it
  // without waiting.
  void Close(base::Duration linger);

  struct Impl;  // the network runtime, in the .cpp

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbivane::server
