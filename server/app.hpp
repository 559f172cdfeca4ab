// The server program: serving, and the admin commands (`user ...`, `device ...`).
#pragma once

#include <span>
#include <string>

namespace orbivane::server {

// args without the program name; returns the exit code.
int ServerMain(std::span<const std::string> args);

}  // namespace orbivane::server
