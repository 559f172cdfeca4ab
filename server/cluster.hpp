// This server as one node of several that share a PostgreSQL database. It listens
// on a channel of its own for what the other nodes tell it, keeps the table of
// which node holds each device's control channel, and reaches channels held
// elsewhere for the control hub: a notice goes to the holding node through NOTIFY,
// and counts as delivered only once that node answers that it queued it.
//
// A node stamps itself every heartbeat; a node that stopped stamping (killed, cut
// off) no longer counts as holding anything after three heartbeats, and a node
// that starts again under the same name holds nothing until its agents return.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/cluster_store.hpp"
#include "server/control_hub.hpp"
#include "server/log.hpp"
#include "server/postgres.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace orbivane::server {

class Cluster final : public RemoteChannels {
 public:
  struct Options {
    std::string db;    // the PostgreSQL URI, for the listening connection
    std::string name;  // this node as the operator knows it; the same after a restart
    base::Duration heartbeat = std::chrono::seconds(5);
    base::Duration answer_timeout = std::chrono::seconds(2);
  };
  static base::Result<std::unique_ptr<Cluster>> Start(Options options, ClusterStore& store,
                                                      ControlHub& control, base::Clock& clock, Log& log);
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The node's NOTIFY channel, made from its name.
  const std::string& channel() const { return channel_; }

  void Attached(std::int64_t device_id, std::uint64_t channel) override;
  void Detached(std::int64_t device_id, std::uint64_t channel) override;
  bool Online(std::int64_t device_id) override;
  bool Deliver(std::int64_t device_id, const std::string& text) override;
  void CloseElsewhere(std::int64_t device_id) override;

 private:
  Cluster(Options options, ClusterStore& store, ControlHub& control, base::Clock& clock, Log& log);
  base::Result<void> listen();
  void loop();
  void receive();
  void handle(std::string_view payload);
  void post(std::function<void()> job);
  void heartbeat();
  std::int64_t now() const;
  std::int64_t aliveSince() const;

  const Options options_;
  const std::string channel_;
  ClusterStore& store_;
  ControlHub& control_;
  base::Clock& clock_;
  Log& log_;
  int wake_fd_ = -1;
  PgConn conn_;  // LISTENing; the loop's own once it runs

  std::mutex mu_;
  std::condition_variable answered_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<std::uint64_t, std::optional<bool>> pending_;
  std::uint64_t next_request_ = 1;
  bool stopping_ = false;
  base::Timer heartbeat_timer_;
  base::Timer retry_timer_;
  bool retry_waiting_ = false;  // the loop's own
  std::thread thread_;
};

// "orbivane_" and hex digits of the name's SHA-256.
std::string ChannelOfNode(std::string_view name);

}  // namespace orbivane::server
