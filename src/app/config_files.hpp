// What the configuration needs of the platform's file system and machine.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace orbivane::app::detail {

// The machine's id ("" when there is none): bound into the sealed token where a key
// file seals it.
std::string machineID();
// Replaces target with data in one step (a crash leaves the old or the new file).
base::Result<void> replaceFile(const std::filesystem::path& target, std::string_view data);
// Like replaceFile, but an existing target is left alone (false is returned).
base::Result<bool> createFile(const std::filesystem::path& target, std::string_view data);

}  // namespace orbivane::app::detail
