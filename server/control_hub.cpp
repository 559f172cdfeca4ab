#include "server/control_hub.hpp"

#include <vector>

namespace orbivane::server {

void ControlHub::Attach(std::int64_t device_id, std::shared_ptr<AgentLink> link) {
  std::shared_ptr<AgentLink> older;
  {
    std::lock_guard lock(mu_);
    auto& slot = links_[device_id];
    older = std::exchange(slot, std::move(link));
  }
  if (older) older->Close();
}

void ControlHub::Detach(std::int64_t device_id, const AgentLink* link) {
  std::shared_ptr<AgentLink> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = links_.find(device_id);
  if (it != links_.end() && it->second.get() == link) {
    gone = std::move(it->second);
    links_.erase(it);
  }
}

bool ControlHub::Online(std::int64_t device_id) const {
  std::lock_guard lock(mu_);
  return links_.contains(device_id);
}

std::size_t ControlHub::Count() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

bool ControlHub::Notify(std::int64_t device_id, const wire::Incoming& notice) {
  std::shared_ptr<AgentLink> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(device_id);
    if (it == links_.end()) return false;
    link = it->second;
  }
  link->Send(wire::Encode(notice));
  return true;
}

bool ControlHub::Close(std::int64_t device_id) {
  std::shared_ptr<AgentLink> link;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(device_id);
    if (it == links_.end()) return false;
    link = std::move(it->second);
    links_.erase(it);
  }
  link->Close();
  return true;
}

void ControlHub::CloseAll() {
  std::unordered_map<std::int64_t, std::shared_ptr<AgentLink>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(links_);
  }
  for (auto& [id, link] : all) link->Close();
}

}  // namespace orbivane::server
