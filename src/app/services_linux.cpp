/*
 * Supplies the client name and log folder help for Linux, and finds the running program by reading
 * the /proc/self/exe link.
 */
#include "app/maintenance.hpp"
#include "app/platform.hpp"

#include <filesystem>

namespace orbivane::app {

const std::string_view kClientName = "Linux 客户端";
const std::string_view kLogDirHelp = "日志目录，默认 ~/.local/state/Orbivane/logs";

base::Result<std::filesystem::path> ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("/proc/self/exe: " + ec.message());
  return p;
}

}  // namespace orbivane::app
