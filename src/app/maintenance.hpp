// The one-shot maintenance modes of the command line and the start-up steps that keep
// the installation in order (firewall, programs-list entry, tray icon).
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"
#include "logging/log.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbivane::app {

struct Process;

// The program's own executable.
base::Result<std::filesystem::path> ownExecutable();

// -fix-firewall: opens the firewall, asking for administrator rights when needed.
base::Result<void> handleFixFirewall(base::Writer& out);
// -diag: the diagnostics report on out.
void handleDiag(base::Writer& out, std::string_view server, const std::filesystem::path& cfgPath,
                std::string_view logDir);
// -install-autostart / -remove-autostart / -autostart-status (tested in that order).
base::Result<void> handleAutostart(bool install, bool remove, bool status, base::Writer& out);
// -uninstall: asks first unless silent, then prints every step.
base::Result<void> handleUninstall(bool keepData, bool silent, const std::filesystem::path& cfgPath,
                                   base::Writer& out);

// Start-up: the firewall task (not waited for; joined when the result is dropped) and
// the programs-list entry.
std::jthread startFirewallTask(std::shared_ptr<logging::Logger> logger);
void registerAppEntry(logging::Logger& logger);

}  // namespace orbivane::app
