// Removing the program from the computer, and its entry in the desktop's list of
// programs (Linux: a desktop entry in the user's applications folder).
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::uninstall {

struct Outcome {
  std::vector<std::string> steps;  // what was done, in order
  std::optional<base::Error> error;
};

// Undoes what the program set up: start at log-in, other running copies, shortcuts,
// the programs-list entry, the data folders unless keepData, and finally the program
// files (exe, then extraFiles), which a detached script deletes once this process has
// ended; with it goes installDir, or without one the exe's folder when that is the
// standard install folder ~/.local/opt/orbivane. A program that a Debian package
// installed is left to the package manager. The process should exit right after.
Outcome Run(const std::filesystem::path& exe, const std::vector<std::filesystem::path>& extraFiles,
            const std::vector<std::filesystem::path>& dataDirs, const std::filesystem::path& installDir,
            bool keepData);

// Writes the programs-list entry $XDG_DATA_HOME/applications/orbivane.desktop for exe
// and version, unless a package installed exe or another entry already names Orbivane.
base::Result<void> EnsureAppEntry(const std::filesystem::path& exe, std::string_view version);
// Removes that entry; none being there is success.
base::Result<void> RemoveAppEntry();

// The Debian package that installed exe ("orbivane"), or nullopt; infoDir is dpkg's
// /var/lib/dpkg/info (a parameter so tests can give their own).
std::optional<std::string> PackageOf(const std::filesystem::path& exe,
                                     const std::filesystem::path& infoDir = "/var/lib/dpkg/info");

}  // namespace orbivane::uninstall
