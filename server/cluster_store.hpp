// The tables through which servers sharing one database keep each other informed:
// relay sessions waiting for their sides, failed attempts, the servers themselves
// (a node is one server, named by its PostgreSQL channel) and which node holds
// each device's control channel.
#pragma once

#include "server/ratelimit.hpp"
#include "server/relay_hub.hpp"
#include "server/store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orbivane::server {

class ClusterStore final : public RelayDirectory, public FailureLog {
 public:
  explicit ClusterStore(Store& store) : store_(store) {}

  base::Result<void> Put(const Entry& entry, std::size_t keep) override;
  base::Result<std::optional<Entry>> Take(const std::string& session_id) override;

  base::Result<std::vector<std::int64_t>> Recent(const std::string& key, std::int64_t since_ms,
                                                 int limit) override;
  base::Result<void> Add(const std::string& key, std::int64_t at_ms, std::int64_t forget_before_ms) override;
  base::Result<void> RemoveNewest(const std::string& key) override;
  base::Result<std::optional<std::int64_t>> AddUnder(const std::string& key, std::int64_t since_ms, int limit,
                                                     std::int64_t at_ms,
                                                     std::int64_t forget_before_ms) override;

  struct Holder {
    std::string node;
    std::uint64_t channel = 0;
  };
  // Makes node's channel the device's; returns the one it replaced.
  base::Result<std::optional<Holder>> Hold(std::int64_t device_id, const Holder& holder, std::int64_t now);
  // Forgets the device's channel if it is still this one.
  base::Result<void> Release(std::int64_t device_id, const Holder& holder);
  // The device's channel, on a node seen at or after alive_since.
  base::Result<std::optional<Holder>> HolderOf(std::int64_t device_id, std::int64_t alive_since);

  // A node (re)starting holds nothing yet; name is for people reading the table.
  base::Result<void> NodeStarted(const std::string& node, const std::string& name, std::int64_t now);
  base::Result<void> NodeSeen(const std::string& node, std::int64_t now);
  base::Result<void> NodeStopped(const std::string& node);

  // PostgreSQL only: NOTIFY channel, payload.
  base::Result<void> Notify(const std::string& channel, const std::string& payload);

 private:
  base::Result<void> run(const char* sql, const std::function<void(Statement&)>& bind);
  Store& store_;
};

}  // namespace orbivane::server
