// The texts in which the platforms differ (defined in services_<platform>.cpp).
#pragma once

#include <string_view>

namespace orbivane::app {

// The name the device token is issued under ("Windows 客户端").
extern const std::string_view kClientName;
// The help text of -log-dir, naming the default folder.
extern const std::string_view kLogDirHelp;

}  // namespace orbivane::app
