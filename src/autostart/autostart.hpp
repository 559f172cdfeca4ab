// Start at log-in: one entry that makes the desktop start the program with the user's
// session (Linux: an XDG autostart desktop entry).
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace orbivane::autostart {

// $XDG_CONFIG_HOME (default ~/.config) + "/autostart/OrbivaneAgent.desktop"; empty
// when the user has no home folder at all.
std::filesystem::path EntryPath();

// Registers exe with args, replacing an earlier registration. Creates the autostart
// folder when it is missing.
base::Result<void> Install(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Removes the registration; none being there is success.
base::Result<void> Remove();

struct Registered {
  bool present = false;
  // The registered command line: the program in double quotes (a " inside written \"),
  // then the arguments joined with single blanks.
  std::string command;
};
// Reads the registration back. A missing entry, or one the desktop is told to skip
// (Hidden=true, X-GNOME-Autostart-enabled=false), is not present.
base::Result<Registered> Status();

}  // namespace orbivane::autostart
