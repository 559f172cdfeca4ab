// Keeps a bound device reachable: the control channel to the server stays open
// (redialled with a growing delay when it drops), the server's keep-alive is
// answered, the device code comes from its greeting, and an announced session is
// served as host, one at a time.
#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "host/host.hpp"
#include "link/link.hpp"
#include "logging/log.hpp"
#include "wire/wire.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orbivane::host {

class Agent {
 public:
  // State words of OnState.
  static constexpr std::string_view kOffline = "offline";
  static constexpr std::string_view kOnline = "online";
  static constexpr std::string_view kSession = "session";

  std::string Base;                         // the server address as configured
  std::string DeviceToken;                  // the device's bearer credential
  std::shared_ptr<logging::Logger> Logger;  // absent: the agent logs nothing
  // Called from the agent's threads (the control loop and each session), so it must be
  // safe for concurrent calls.
  std::function<void(std::string_view state, std::string_view text)> OnState;
  // Where every session's platform services come from; must outlive Run.
  host::Desktop* Desktop = nullptr;
  // Changes each session's options before it runs (tests: shorter waits, tiles).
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
  // progress does not hold the end up. Time is read from ctx's clock.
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
  // Waits (bounded) until the ending session is over; false: it is not, or ctx ended.
  bool awaitIdle(const base::Context& ctx);
  void sessionEnding();

  mutable std::mutex codeMu_;
  std::string deviceCode_;
  // A session is being served; ending: its relay has ended and it is releasing what it
  // opened, so a new request waits for it instead of being turned away.
  std::mutex busyMu_;
  bool busy_ = false, ending_ = false, queued_ = false;
  std::condition_variable idle_;

  base::TaskSet sessions_;
};

}  // namespace orbivane::host
