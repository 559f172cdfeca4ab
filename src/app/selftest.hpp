// The -selftest mode: capture one picture, tile-encode it, decode the JPEG and save it
// as PNG, without any network use.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"

#include <string>

namespace orbivane::app {

// Prints the success line to out.
base::Result<void> runSelfTest(const std::string& path, base::Writer& out);

}  // namespace orbivane::app
