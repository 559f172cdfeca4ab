// Keeps a bound device reachable: the control channel to the server stays open
// (redialled with a growing delay when it drops), the server's keep-alive is
// answered, the device code comes from its greeting, and an announced session is
// served as host, one at a time.
#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "ctrl/host.hpp"
#include "link/link.hpp"
#include "logging/log.hpp"
#include "wire/wire.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orbivane::ctrl {

class Agent {
 public:
  // State words of OnState.
  static constexpr std::string_view kOffline = "offline";
  static constexpr std::string_view kOnline = "online";
  static constexpr std::string_view kSession = "session";

  std::string Base;         // the server address as configured
  std::string DeviceToken;  // the device's bearer credential
  std::shared_ptr<logging::Logger> Logger;  // absent: the agent logs nothing
  // Called from the agent's threads (the control loop and each session), so it must be
  // safe for concurrent calls.
  std::function<void(std::string_view state, std::string_view text)> OnState;
  // Adds what a session needs beyond the notice's settings (its features, or a
  // picture source in tests) to each session's options before it runs.
  std::function<void(HostOptions&)> Prepare;
  // The server is given up when it says nothing for this long.
  base::Duration ReadTimeout = std::chrono::seconds(90);
  link::DialOptions Dial;

  Agent() = default;
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until ctx ends, then returns ctx's error; sessions being served end with ctx
  // and are waited for. Cancelling ctx also closes the control channel, so a read in
  // progress does not hold the end up.
  base::Result<void> Run(const base::Context& ctx);

  // The device code of the latest greeting (empty before the first); any thread.
  std::string DeviceCode() const;

  // The statistics line for a session's report.
  static std::string statsLine(const Stats& s);

 private:
  void state(std::string_view word, std::string_view text) const;
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (Logger) Logger->Printf(f, std::forward<A>(a)...);
  }
  void controlLoop(link::Conn& conn, const base::Context& ctx);
  void onIncoming(const base::Context& ctx, wire::Incoming notice);
  void serve(const base::Context& ctx, const wire::Incoming& notice);
  void reapSessions(bool all);

  mutable std::mutex codeMu_;
  std::string deviceCode_;
  std::atomic<bool> busy_{false};

  struct sessionTask {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex sessionsMu_;
  std::list<sessionTask> sessions_;
};

}  // namespace orbivane::ctrl
