// The command line: the options, their help texts, the parser and the usage listing.
#pragma once

#include "base/error.hpp"

#include <span>
#include <string>
#include <string_view>

namespace orbivane::app {

struct Options {
  std::string server;
  std::string email;
  std::string password;
  std::string alias;
  bool reset = false;
  bool quiet = false;
  std::string selftest;
  bool version = false;
  bool diag = false;
  std::string log_dir;
  bool no_log = false;
  bool tray = false;
  bool silent = false;
  bool install_autostart = false;
  bool remove_autostart = false;
  bool autostart_status = false;
  bool fix_firewall = false;
  bool uninstall = false;
  bool keep_data = false;
  bool headless = false;
  std::string connect;
  std::string connect_pass;
  std::string ui_listen;
};

// Returned by ParseCommandLine for -h / -help.
extern const base::ErrorId ErrHelp;

// Options with one or two dashes; a text option takes "=value" or the next argument;
// a switch is on when named, or set with "=true" / "=false" (also 1, 0, t, f).
// Any other argument is a complaint (the error's text).
base::Result<Options> ParseCommandLine(std::span<const std::string> args);

// Every option with its kind and help text, in a fixed order.
std::string Usage();

}  // namespace orbivane::app
