// Starting a script that must outlive this program (the uninstall and update scripts
// wait for us to end, then work on our files).
#pragma once

#include "base/error.hpp"

#include <filesystem>

namespace orbivane::base {

// Runs `/bin/sh script` in a session of its own, not a child of ours, with no
// descriptor of ours and its standard streams on /dev/null; not waited for.
Result<void> StartDetachedScript(const std::filesystem::path& script);

}  // namespace orbivane::base
