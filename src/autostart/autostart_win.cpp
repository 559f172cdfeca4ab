// Start at sign-in (the Run key) arrives with the Windows maintenance modes.
#include "autostart/autostart.hpp"

namespace orbivane::autostart {

namespace {
base::Error unavailable() { return base::Error("此版本尚未提供开机自启"); }
}  // namespace

std::filesystem::path EntryPath() { return {}; }
base::Result<void> Install(const std::filesystem::path&, const std::vector<std::string>&) {
  return base::fail(unavailable());
}
base::Result<void> Remove() { return base::fail(unavailable()); }
base::Result<Registered> Status() { return base::fail(unavailable()); }

}  // namespace orbivane::autostart
