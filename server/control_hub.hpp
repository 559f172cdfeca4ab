// The agents' control channels by device: at most one per device (a newer
// connection replaces the older one), and the notices sent through them.
#pragma once

#include "wire/wire.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orbivane::server {

// One open control channel. Both calls return at once and are safe from any thread.
class AgentLink {
 public:
  virtual ~AgentLink() = default;
  // Queues one text message.
  virtual void Send(std::string text) = 0;
  // Closes the channel (its owner then detaches it).
  virtual void Close() = 0;
};

class ControlHub {
 public:
  ControlHub() = default;
  ControlHub(const ControlHub&) = delete;
  ControlHub& operator=(const ControlHub&) = delete;

  // Makes link the device's channel; an older one is closed.
  void Attach(std::int64_t device_id, std::shared_ptr<AgentLink> link);
  // Forgets link, unless a newer channel has replaced it already.
  void Detach(std::int64_t device_id, const AgentLink* link);
  bool Online(std::int64_t device_id) const;
  // Devices with an open channel.
  std::size_t Count() const;
  // False when the device has no open channel.
  bool Notify(std::int64_t device_id, const wire::Incoming& notice);
  // Closes the device's channel, if it has one, and forgets it at once (the device
  // shows offline from now on); false when it had none.
  bool Close(std::int64_t device_id);
  // Closes every channel (shutdown).
  void CloseAll();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, std::shared_ptr<AgentLink>> links_;
};

}  // namespace orbivane::server
