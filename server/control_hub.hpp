// The agents' control channels by device: at most one per device (a newer
// connection replaces the older one), and the notices sent through them. With
// several servers on one database, a RemoteChannels finds channels held elsewhere.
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

// The other servers' channels. Attached and Detached are told in order, from
// network threads, and must return at once; channel numbers are this server's.
class RemoteChannels {
 public:
  virtual ~RemoteChannels() = default;
  virtual void Attached(std::int64_t device_id, std::uint64_t channel) = 0;
  virtual void Detached(std::int64_t device_id, std::uint64_t channel) = 0;
  // The device's channel is up on another server.
  virtual bool Online(std::int64_t device_id) = 0;
  // True once the server holding the device's channel has queued text on it.
  virtual bool Deliver(std::int64_t device_id, const std::string& text) = 0;
  // Has the device's channel closed on the other server that holds it now, if any;
  // returns at once.
  virtual void CloseElsewhere(std::int64_t device_id) = 0;
};

class ControlHub {
 public:
  ControlHub() = default;
  ControlHub(const ControlHub&) = delete;
  ControlHub& operator=(const ControlHub&) = delete;

  // Set before the first channel attaches; remote outlives the hub's use of it.
  void UseRemote(RemoteChannels& remote) { remote_ = &remote; }

  // Makes link the device's channel; an older one is closed.
  void Attach(std::int64_t device_id, std::shared_ptr<AgentLink> link);
  // Forgets link, unless a newer channel has replaced it already.
  void Detach(std::int64_t device_id, const AgentLink* link);
  // Here or, with a remote, on another server.
  bool Online(std::int64_t device_id) const;
  // Devices with an open channel here.
  std::size_t Count() const;
  // False when the device has no open channel here or elsewhere.
  bool Notify(std::int64_t device_id, const wire::Incoming& notice);
  // Queues text on the device's channel here; false when there is none.
  bool DeliverHere(std::int64_t device_id, std::string text);
  // Closes the device's channel here if it is still the numbered one (a newer
  // connection went to another server).
  void CloseHere(std::int64_t device_id, std::uint64_t channel);
  // Closes the device's channel here, if it has one, and forgets it at once (the
  // device shows offline from now on); false when it had none. Other servers hear
  // of it through notices (notices.hpp).
  bool Close(std::int64_t device_id);
  // Close, and on another server too when the channel is held there.
  void CloseEverywhere(std::int64_t device_id);
  // Closes every channel (shutdown).
  void CloseAll();

 private:
  struct Entry {
    std::shared_ptr<AgentLink> link;
    std::uint64_t channel = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, Entry> links_;
  std::uint64_t next_channel_ = 1;
  RemoteChannels* remote_ = nullptr;
};

}  // namespace orbivane::server
