// Taking devices and accounts away while servers run, for the admin commands and
// the management page. The rows go first, and with them the tokens, the connection
// password and the device's slot, so every server refuses them from the next
// request on; then a notice makes each running server close what the device still
// has open.
#pragma once

#include "base/error.hpp"
#include "server/notices.hpp"
#include "server/store.hpp"

#include <cstdint>
#include <vector>

namespace orbivane::server {

class Admin {
 public:
  Admin(Store& store, Notices& notices) : store_(store), notices_(notices) {}

  // Refused with 404 device_not_found when there is no such device.
  base::Result<void> RemoveDevice(std::int64_t device_id);
  // The account with its logins and devices; refused with 404 user_not_found when
  // there is none. Returns the removed devices' ids.
  base::Result<std::vector<std::int64_t>> RemoveUser(std::int64_t user_id);

 private:
  base::Result<void> announce(const std::vector<std::int64_t>& device_ids);

  Store& store_;
  Notices& notices_;
};

}  // namespace orbivane::server
