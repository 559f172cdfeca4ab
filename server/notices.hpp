// Notices from one process to the running servers of the same database: a command
// (or another server) publishes "device 7 was removed", and every server that
// watches acts on it, for example by closing that device's control channel.
// Delivery is at most once per watcher, for notices published after it started
// watching; what a notice says must already be true in the database, so a watcher
// that missed one (it was not running) loses nothing but the prompt reaction.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/log.hpp"
#include "server/store.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orbivane::server {

struct Notice {
  std::string kind;
  std::int64_t subject = 0;  // what it is about, for example a device id
};

// The device with id `subject` has been unbound: its channels are to be closed.
inline constexpr std::string_view kDeviceRemoved = "device_removed";

class Notices {
 public:
  using Handler = std::function<void(const Notice&)>;

  virtual ~Notices() = default;

  // Returns once the notice is sent, so that it reaches the watchers that run now
  // (polled ones: also those that start within the notices' keep time). Safe from
  // any thread.
  virtual base::Result<void> Publish(const Notice& notice) = 0;

  // Starts handing notices published from now on, by any process, to handler, one at
  // a time on a thread of the implementation, until the object is destroyed. Called
  // at most once; handler must not call back into this object.
  virtual base::Result<void> Watch(Handler handler) = 0;
};

// Notices as rows of the store's notices table: a watcher polls it every interval
// (and at once after a Publish of its own) and prunes rows older than keep.
struct PolledNoticesOptions {
  base::Duration interval = std::chrono::milliseconds(250);
  base::Duration keep = std::chrono::minutes(1);
};
std::unique_ptr<Notices> NewPolledNotices(Store& store, base::Clock& clock, Log& log,
                                          PolledNoticesOptions options = {});

// Notices through PostgreSQL's NOTIFY on one channel that every watcher LISTENs on
// (over a connection of its own to uri); nothing is kept for later watchers. A
// watcher whose connection drops connects again, once a second until it is back.
std::unique_ptr<Notices> NewPgNotices(Store& store, std::string uri, base::Clock& clock, Log& log);
// PostgreSQL's for a PostgreSQL store (target: its URI), else the polled ones.
std::unique_ptr<Notices> NewNotices(Store& store, const std::string& target, base::Clock& clock, Log& log);

// The channel the PostgreSQL notices go on.
inline constexpr std::string_view kNoticesChannel = "orbivane_notices";

}  // namespace orbivane::server
