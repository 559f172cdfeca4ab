// Where the configuration lives, and the server used when none is configured.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string_view>

namespace orbivane::app {

// The service's own address; the help text, the login page and the configuration
// default all use this one value.
inline constexpr std::string_view kDefaultServer = "https://orbivane.example.com";

// $XDG_CONFIG_HOME/Orbivane/agent.json (~/.config/Orbivane/agent.json); makes the
// folder (0700) every time.
base::Result<std::filesystem::path> configPath();

}  // namespace orbivane::app
