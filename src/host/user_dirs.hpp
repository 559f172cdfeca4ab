// The user-dirs.dirs file of the freedesktop folders (download, videos…): the shell
// assignments it holds, read without running a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbivane::host {

// A user-dirs.dirs file is a few lines; anything much larger is not one.
inline constexpr std::size_t kMaxUserDirsFile = 64 * 1024;

// The folder that the last valid `key="…"` line of a user-dirs.dirs text names, with a
// leading $HOME replaced by home and trailing slashes removed; nullopt when no line
// gives an absolute folder (a $HOME value with an empty home gives none).
std::optional<std::string> parseUserDirs(std::string_view text, std::string_view key, std::string_view home);

}  // namespace orbivane::host
