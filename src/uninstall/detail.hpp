// The parts of the uninstaller that tests reach directly.
#pragma once

#include "uninstall/uninstall.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::uninstall::detail {

// Run with the package database's folder as a parameter (Run passes dpkg's).
Outcome RunWith(const std::filesystem::path& exe, const std::vector<std::filesystem::path>& extraFiles,
                const std::vector<std::filesystem::path>& dataDirs, const std::filesystem::path& installDir,
                bool keepData, const std::filesystem::path& infoDir);

// text in single quotes for /bin/sh, a ' inside written '\''.
std::string ShellQuote(std::string_view text);

// The script that waits for process pid to end, deletes files, then folder (when
// given), then itself (scriptPath).
std::string DeletionScript(pid_t pid, const std::vector<std::filesystem::path>& files,
                           const std::optional<std::filesystem::path>& folder,
                           const std::filesystem::path& scriptPath);

// A folder named orbivane (in any case) somewhere below home/.local/opt.
bool IsStandardInstallFolder(const std::filesystem::path& folder, const std::filesystem::path& home);

// The programs-list entry's text for exe and version.
std::string AppEntryText(const std::filesystem::path& exe, std::string_view version);

}  // namespace orbivane::uninstall::detail
