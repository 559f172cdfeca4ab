/*
 * Keeps the link and channel number of each device connected here in one map under mu_, and passes
 * notices and close requests on to the links. A link is looked up under the lock but called after
 * it is released, while the remote's Attached and Detached are called inside it. Notices try this
 * server first and the remote second. An entry leaves through its link's Detach, or at once
 * through Close and CloseAll.
 */
#include "server/control_hub.hpp"

#include <vector>

namespace orbivane::server {

void ControlHub::Attach(std::int64_t device_id, std::shared_ptr<AgentLink> link) {
  Entry older;
  std::uint64_t channel = 0;
  {
    std::lock_guard lock(mu_);
    channel = next_channel_++;
    // operator[] makes an empty Entry for a device seen for the first time, so older.link is null
    // then and nothing is closed below.
    older = std::exchange(links_[device_id], Entry{std::move(link), channel});
    // Told under the lock, so that the remote hears of channels in their order.
    if (remote_) remote_->Attached(device_id, channel);
  }
  if (older.link) older.link->Close();
}

void ControlHub::Detach(std::int64_t device_id, const AgentLink* link) {
  std::shared_ptr<AgentLink> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = links_.find(device_id);
  if (it != links_.end() && it->second.link.get() == link) {
    gone = std::move(it->second.link);
    if (remote_) remote_->Detached(device_id, it->second.channel);
    links_.erase(it);
  }
}

bool ControlHub::Online(std::int64_t device_id) const {
  {
    std::lock_guard lock(mu_);
    if (links_.contains(device_id)) return true;
  }
  return remote_ != nullptr && remote_->Online(device_id);
}

std::size_t ControlHub::Count() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

bool ControlHub::Notify(std::int64_t device_id, const wire::Incoming& notice) {
  std::string text = wire::Encode(notice);
  // Without a remote the text can be moved; otherwise it is copied, since Deliver may still need
  // it.
  if (remote_ == nullptr) return DeliverHere(device_id, std::move(text));
  if (DeliverHere(device_id, text)) return true;
  return remote_->Deliver(device_id, text);
}

bool ControlHub::DeliverHere(std::int64_t device_id, std::string text) {
  std::shared_ptr<AgentLink> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(device_id);
    if (it == links_.end()) return false;
    link = it->second.link;
  }
  link->Send(std::move(text));
  return true;
}

void ControlHub::CloseHere(std::int64_t device_id, std::uint64_t channel) {
  std::shared_ptr<AgentLink> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(device_id);
    if (it == links_.end() || it->second.channel != channel) return;
    // The entry stays: the closed link's own Detach removes it and tells the remote.
    link = it->second.link;
  }
  link->Close();
}

bool ControlHub::Close(std::int64_t device_id) {
  std::shared_ptr<AgentLink> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(device_id);
    if (it == links_.end()) return false;
    // With the entry gone, the link's later Detach finds no match, so the remote hears Detached
    // once.
    link = std::move(it->second.link);
    if (remote_) remote_->Detached(device_id, it->second.channel);
    links_.erase(it);
  }
  link->Close();
  return true;
}

void ControlHub::CloseEverywhere(std::int64_t device_id) {
  if (!Close(device_id) && remote_ != nullptr) remote_->CloseElsewhere(device_id);
}

void ControlHub::CloseAll() {
  std::unordered_map<std::int64_t, Entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(links_);
    if (remote_) {
      for (const auto& [id, e] : all) remote_->Detached(id, e.channel);
    }
  }
  for (auto& [id, e] : all) e.link->Close();
}

}  // namespace orbivane::server
