// Internals of the firewall module, exposed for its tests and fuzz target.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"
#include "firewall/firewall.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::firewall::detail {

// How much of a program's output is kept; the rest is read and dropped.
inline constexpr std::size_t kOutputLimit = 64 * 1024;
// Time limit of one firewall command.
inline constexpr std::chrono::seconds kCommandLimit{30};
// Time limit of the elevated copy, which includes the user answering the prompt.
inline constexpr std::chrono::minutes kElevatedLimit{10};

struct RunOptions {
  std::chrono::milliseconds limit = kCommandLimit;
  bool cLocale = true;      // LC_ALL=C, so that the tools' answers can be parsed
  bool mergeErrors = true;  // standard error into output, in order
};

struct Ran {
  int exitCode = -1;                 // -1 when it did not end by itself
  std::string output;                // standard output (and error when merged), at most kOutputLimit
  std::string errors;                // standard error when not merged, at most kOutputLimit
  std::optional<base::Error> error;  // did not start, non-zero exit, killed, time limit
};

// Starts program (looked up on PATH) with each argument as its own argv entry, stdin
// from /dev/null, and waits for it within options.limit (then kills it).
Ran run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The private address ranges that count as the LAN.
inline constexpr std::string_view kLanRanges[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                  "fe80::/10", "fc00::/7"};
inline constexpr std::string_view kUfwComment = "Orbivane LAN Direct Ports";

// Whether a firewalld rich rule (as --list-rich-rules prints it) rejects or drops
// TCP traffic to port.
bool richRuleBlocks(std::string_view rule, int port);
// Our rich rule accepting TCP port from the address range (family from its kind), in
// the form firewalld lists it.
std::string lanAcceptRule(std::string_view range, int port);
// The source address when rule is exactly of lanAcceptRule's form (whatever its
// range), so that our rules already in place are recognised and not added twice.
std::optional<std::string> lanAcceptSource(std::string_view rule, int port);
// The zone names of `firewall-cmd --get-active-zones`: the first word of each line
// that does not start with a blank (the indented lines list interfaces and sources).
std::vector<std::string> parseActiveZones(std::string_view listing);

// One rule of `ufw status numbered`.
struct UfwRule {
  int number = 0;
  std::string to, action, direction, from, comment;  // direction "" when not shown
};
// The numbered rules; lines of any other shape are skipped.
std::vector<UfwRule> parseUfwNumbered(std::string_view status);
// Whether rule is an inbound deny or reject that covers TCP port.
bool ufwRuleBlocks(const UfwRule& rule, int port);

// Ensure and Fix with the administrator check given, so tests cover both roles
// whatever user runs them.
base::Result<std::string> ensure(const std::filesystem::path& exe, bool elevated);
base::Result<void> fix(const std::filesystem::path& exe, const MessageBox& messageBox, base::Writer& out,
                       bool elevated);

}  // namespace orbivane::firewall::detail
