// The admin commands: `user add|list|passwd|remove` and `device list|remove`. They
// work on the database directly, also while a server runs on it; what a running
// server must act on (an open channel of a removed device) reaches it as a notice.
#pragma once

#include "base/error.hpp"
#include "server/store.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbivane::server {

enum class CommandKind { kHelp, kUserAdd, kUserList, kUserPasswd, kUserRemove, kDeviceList, kDeviceRemove };

struct AdminCommand {
  CommandKind kind = CommandKind::kHelp;
  std::string db;     // empty: the default database
  std::string email;  // user add/passwd/remove; device list -user (empty: all)
  // user add: the second argument; user passwd: -password. Otherwise it is read
  // from standard input, which keeps it out of the process list.
  std::optional<std::string> password;
  std::string nickname;
  bool verified = true;
  std::int64_t device_id = 0;
};

// args begin with "user" or "device". Flags take one or two dashes and their
// value as the next argument or after "="; -h and -help ask for the usage. Every
// error is a usage error whose text says what is wrong.
base::Result<AdminCommand> ParseAdminCommand(std::span<const std::string> args);
std::string AdminUsage();

// The listings, as aligned plain text with a header line; user-given values are
// print-safe. devices and users are looked up in each other for the counts and
// the owners.
std::string FormatUsers(const std::vector<UserRow>& users, const std::vector<DeviceRow>& devices);
std::string FormatDevices(const std::vector<DeviceRow>& devices, const std::vector<UserRow>& users);

// Parses and runs a command line: 0 on success, 1 on failure, 2 on a usage error.
// Results go to standard output, errors to standard error.
int AdminMain(std::span<const std::string> args);

}  // namespace orbivane::server
