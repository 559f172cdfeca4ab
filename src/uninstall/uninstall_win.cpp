// Uninstalling on Windows (the Uninstall key, shortcuts, the deletion script) arrives
// with the Windows maintenance modes.
#include "uninstall/uninstall.hpp"

namespace orbivane::uninstall {

Outcome Run(const std::filesystem::path&, const std::vector<std::filesystem::path>&,
            const std::vector<std::filesystem::path>&, const std::filesystem::path&, bool) {
  return Outcome{{}, base::Error("此版本尚未提供卸载")};
}

// Nothing is registered, so there is nothing to keep up to date or to remove.
base::Result<void> EnsureAppEntry(const std::filesystem::path&, std::string_view) { return {}; }
base::Result<void> RemoveAppEntry() { return {}; }

std::optional<std::string> PackageOf(const std::filesystem::path&, const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace orbivane::uninstall
