// Desktop entry files (the freedesktop .desktop format): building the Exec command line
// so that any path survives, and reading a file back. Shared by the autostart entry and
// the programs-list entry.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::autostart {

// A desktop entry is a few lines; anything much larger is not one of ours.
inline constexpr std::size_t kMaxEntryFile = 256 * 1024;

// The string-level escapes of a value: \\ \n \t \r, and \s for a leading blank.
std::string EscapeValue(std::string_view text);
std::string UnescapeValue(std::string_view value);

// An Exec value (before string-level escaping) that runs argv exactly: arguments with
// reserved characters in double quotes with " ` $ \ escaped by a backslash, every %
// written %%.
std::string QuoteExec(const std::vector<std::string>& argv);

// The arguments of an Exec value (after string-level unescaping): quoted arguments
// unquoted, %% as %. Other field codes (%f, %U…) stay as they are written. Fails on an
// unterminated quote, a stray backslash inside quotes, a quote inside an unquoted
// argument, a lone % at the end, or a NUL.
base::Result<std::vector<std::string>> SplitExec(std::string_view exec);

// The groups of a desktop entry text: group name → key → value (string-level escapes
// still in). Comments and blank lines are skipped; a later duplicate key wins. Fails
// on a line that is neither a group header nor key=value, or a key before any group.
using EntryGroups = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;
base::Result<EntryGroups> ParseEntry(std::string_view text);

// One value of a parsed entry, unescaped; nullopt when absent.
std::optional<std::string> EntryValue(const EntryGroups& groups, std::string_view group,
                                      std::string_view key);

// Replaces path with text (permission 0644) through a temporary file and a rename, so
// that a reader never sees half a file.
base::Result<void> ReplaceEntryFile(const std::filesystem::path& path, std::string_view text);

}  // namespace orbivane::autostart
