// The diagnostics report: one verdict line per check of what the client needs on this
// machine (configuration, start at log-in, screen capture, H.264, P2P candidates, the
// server's health), then a short conclusion. The command line prints it; the page shows
// it.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orbivane::diag {

// Whether the program starts at log-in, and with which command line.
struct Autostart {
  bool present = false;
  std::string command;
};
// Reads the start-at-log-in registration (the autostart module's Status). An empty
// function counts as not registered.
using AutostartStatus = std::function<base::Result<Autostart>()>;

// Writes the whole report to out on the calling thread; takes a few seconds (the encoder
// self-test, candidate discovery and the health check are bounded by 3 s each). Never
// fails: every problem is a line. Writing errors of out are ignored. serverURL may be
// empty (no health check). Uses the X display of DISPLAY and the STUN servers of the
// P2P module (ORBIVANE_STUN_FALLBACK, else the built-in ones).
void Report(base::Writer& out, std::string_view serverURL, const std::filesystem::path& configPath,
            std::string_view logDir, const AutostartStatus& autostart);

}  // namespace orbivane::diag
