#include "server/admin.hpp"

#include "server/refusal.hpp"

namespace orbivane::server {

base::Result<void> Admin::RemoveDevice(std::int64_t device_id) {
  auto removed = store_.RemoveDevice(device_id);
  if (!removed) return base::fail(base::wrapf(removed.error(), "storage: {}"));
  if (!*removed) return base::fail(Refuse(404, "device_not_found", "设备不存在"));
  return announce({device_id});
}

base::Result<std::vector<std::int64_t>> Admin::RemoveUser(std::int64_t user_id) {
  auto removed = store_.RemoveUser(user_id);
  if (!removed) return base::fail(base::wrapf(removed.error(), "storage: {}"));
  if (!*removed) return base::fail(Refuse(404, "user_not_found", "账号不存在"));
  if (auto r = announce(**removed); !r) return base::fail(r.error());
  return std::move(**removed);
}

// The removal itself has happened by now; a notice that cannot be stored only
// leaves a channel open until it drops, and its reconnection is refused.
base::Result<void> Admin::announce(const std::vector<std::int64_t>& device_ids) {
  for (const std::int64_t id : device_ids) {
    if (auto r = notices_.Publish(Notice{std::string(kDeviceRemoved), id}); !r)
      return base::fail(base::wrapf(r.error(), "removed, but running servers were not told: {}"));
  }
  return {};
}

}  // namespace orbivane::server
