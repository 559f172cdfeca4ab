/*
 * Turns a command line into one operation on the account database and an exit code. AdminMain
 * drives it: ParseAdminCommand checks the words against the table in specs() and fills an
 * AdminCommand, openStore opens the database, and one handler per command does the work on a
 * shared Context. Handlers pass failures to report and print their result only after the store,
 * Accounts or Admin call has succeeded. The listings are built by FormatUsers and FormatDevices,
 * which take rows already loaded and touch no database.
 */
#include "server/commands.hpp"

#include "base/clock.hpp"
#include "base/file.hpp"
#include "server/accounts.hpp"
#include "server/admin.hpp"
#include "server/config.hpp"
#include "server/crypto.hpp"
#include "server/log.hpp"
#include "server/notices.hpp"
#include "server/routes.hpp"
#include "server/text.hpp"

#include <fmt/core.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

namespace orbivane::server {

namespace {

// Written by hand, not derived from specs(): a command or flag added to that table must be added
// here too. AdminMain prints it to standard output for help and to standard error after a usage
// error.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  orbivane-server user add EMAIL [PASSWORD] [-unverified] [-nickname NAME] [-db PATH]\n"
    "  orbivane-server user list [-db PATH]\n"
    "  orbivane-server user passwd EMAIL [-password PASSWORD] [-db PATH]\n"
    "  orbivane-server user remove EMAIL [-db PATH]\n"
    "  orbivane-server device list [-user EMAIL] [-db PATH]\n"
    "  orbivane-server device remove ID [-db PATH]\n"
    "A password not given as an argument is read from standard input (asked for twice,\n"
    "without echo, on a terminal); arguments are visible to other users of the machine.\n"
    "Removing a device or an account unbinds its devices at once, also on a running server.\n";

// Longer lines than any password the accounts take are refused, not cut.
constexpr std::size_t kMaxPasswordLine = 4096;

// One row of the command table; it decides which flags and how many arguments ParseAdminCommand
// accepts.
struct Spec {
  std::string_view words;  // "user add"
  CommandKind kind;
  // Inclusive bounds on the arguments that are not flags. The parser's final switch indexes them
  // without checking again, so min_args must cover each index read unconditionally there.
  std::size_t min_args, max_args;
  std::string_view args;  // for the error text
  // Names without dashes. A flag listed here takes the next argument or the text after "=", one
  // under switches refuses a value.
  std::vector<std::string_view> value_flags;
  std::vector<std::string_view> switches;
};

// Built once on first use and never changed, so the parser may keep a pointer to a row.
const std::vector<Spec>& specs() {
  static const std::vector<Spec> all = {
      {"user add", CommandKind::kUserAdd, 1, 2, "EMAIL [PASSWORD]", {"db", "nickname"}, {"unverified"}},
      {"user list", CommandKind::kUserList, 0, 0, "no arguments", {"db"}, {}},
      {"user passwd", CommandKind::kUserPasswd, 1, 1, "one EMAIL", {"db", "password"}, {}},
      {"user remove", CommandKind::kUserRemove, 1, 1, "one EMAIL", {"db"}, {}},
      {"device list", CommandKind::kDeviceList, 0, 0, "no arguments", {"db", "user"}, {}},
      {"device remove", CommandKind::kDeviceRemove, 1, 1, "one device ID", {"db"}, {}},
  };
  return all;
}

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

base::Error usage(std::string text) { return base::Error(std::move(text)); }

std::string_view yesNo(bool b) { return b ? "yes" : "no"; }

// ---- reading a password ----

// Echo off on a terminal for as long as it lives.
class NoEcho {
 public:
  // If fd is no terminal or the change fails, active_ stays false and the destructor leaves the
  // terminal alone.
  explicit NoEcho(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With echo off the Enter key would not show either; ECHONL still echoes the newline, so the
    // next prompt starts on its own line.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also drops input typed but not yet read, so keys pressed before echo went off do
    // not become part of the password.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  // A copy would restore the terminal a second time, perhaps while another instance still needs
  // echo off.
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// One line of fd without its line end; nullopt at the end of the input before any byte.
base::Result<std::optional<std::string>> readLine(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    // Reading byte by byte takes nothing past the newline, so a second call on the same fd starts
    // at the next line. A larger read would swallow the retyped password when both lines arrive
    // together.
    const ssize_t n = ::read(fd, &c, 1);
    // A signal may interrupt the read before any byte arrives; that is no failure, so it tries
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errorf("read standard input: {}", std::strerror(errno)));
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    // Checked before the byte is added: 4096 bytes and then a newline pass, a 4097th byte is
    // refused.
    if (line.size() >= kMaxPasswordLine) return base::fail(base::Error("the password line is too long"));
    line.push_back(c);
  }
  // Tells the end of input from an empty line: no bytes at all give nullopt, a lone newline gives
  // an empty string, and "abc" without a newline gives "abc".
  if (!any) return std::optional<std::string>();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

// Piped input is one line with no prompt and no retyping, so scripts can supply it. On a terminal
// the prompts go to standard error, which keeps them out of redirected results.
base::Result<std::string> readPassword() {
  constexpr int kIn = STDIN_FILENO;
  if (!isatty(kIn)) {
    auto line = readLine(kIn);
    if (!line) return base::fail(line.error());
    if (!*line || (*line)->empty()) return base::fail(base::Error("no password on standard input"));
    return std::move(**line);
  }
  NoEcho quiet(kIn);
  fmt::print(stderr, "New password: ");
  std::fflush(stderr);
  auto first = readLine(kIn);
  if (!first) return base::fail(first.error());
  fmt::print(stderr, "Retype the password: ");
  std::fflush(stderr);
  auto second = readLine(kIn);
  if (!second) return base::fail(second.error());
  // Both results may be nullopt when the input ends early, so each is tested before it is
  // dereferenced; the comparison below relies on this line for first.
  if (!*first || (*first)->empty()) return base::fail(base::Error("no password given"));
  if (!*second || **first != **second) return base::fail(base::Error("the passwords do not match"));
  return std::move(**first);
}

// ---- the database ----

// Only `user add` may make a new database: elsewhere a mistyped -db would quietly
// show an empty one.
base::Result<std::unique_ptr<Store>> openStore(const std::string& flag, bool create) {
  // Done before any store is opened, for every command.
  if (auto r = InitCrypto(); !r) return base::fail(r.error());
  std::string path = flag;
  if (path.empty()) {
    auto def = DefaultDbPath();
    if (!def) return base::fail(base::wrapf(def.error(), "database: {}"));
    // Only the default location gets its directory made, with access for the owner alone; a path
    // given with -db must already have its directory.
    if (create) {
      if (auto r = base::make_dirs(def->parent_path(), 0700); !r) return base::fail(r.error());
    }
    path = def->string();
  }
  std::error_code ec;
  // The existence test makes sense only for files, so in-memory and PostgreSQL targets skip it.
  // With ec given, a path that cannot be examined counts as missing instead of throwing.
  if (!create && path != ":memory:" && !IsPostgresTarget(path) && !std::filesystem::exists(path, ec))
    return base::fail(base::errorf("database {} does not exist", path));
  return Store::Open(path, 2);
}

// What the handlers share during one run. It refers to the store without owning it, so the store
// must outlive it.
struct Context {
  explicit Context(Store& s) : store(s) {}
  Store& store;
  Log log;  // commands never watch notices, so nothing is logged
  base::Clock& clock = base::system_clock();
  Config config;
};

// Returns 1, so a handler can print the error and give the exit code in one statement.
int report(const base::Error& err, std::string_view what = "") {
  if (what.empty()) {
    fmt::print(stderr, "{}\n", err.text());
  } else {
    fmt::print(stderr, "{}: {}\n", what, err.text());
  }
  return 1;
}

// Turns "no such account" into an error, so callers have one failure to check and a real row
// afterwards.
base::Result<UserRow> userByEmail(Store& store, const std::string& email) {
  auto user = store.UserByEmail(email);
  if (!user) return base::fail(user.error());
  if (!*user) return base::fail(base::errorf("no account {}", PrintSafe(email)));
  return **user;
}

int userAdd(Context& c, const AdminCommand& cmd) {
  std::string password;
  if (cmd.password) {
    password = *cmd.password;
  } else {
    auto read = readPassword();
    if (!read) return report(read.error(), "add user");
    password = std::move(*read);
  }
  Accounts accounts(c.store, c.config, c.clock);
  auto user = accounts.CreateUser(cmd.email, password, cmd.nickname, cmd.verified);
  if (!user) return report(user.error(), "add user " + PrintSafe(cmd.email));
  fmt::print("added user {} (id {}{})\n", PrintSafe(user->email), user->id,
             cmd.verified ? "" : ", unverified");
  return 0;
}

int userList(Context& c) {
  auto users = c.store.Users();
  if (!users) return report(users.error());
  auto devices = c.store.AllDevices();
  if (!devices) return report(devices.error());
  fmt::print("{}", FormatUsers(*users, *devices));
  return 0;
}

int userPasswd(Context& c, const AdminCommand& cmd) {
  // Looked up first so that a mistyped address fails before anyone is asked to type a password
  // twice.
  if (auto user = userByEmail(c.store, cmd.email); !user) return report(user.error());
  std::string password;
  if (cmd.password) {
    password = *cmd.password;
  } else {
    auto read = readPassword();
    if (!read) return report(read.error(), "passwd");
    password = std::move(*read);
  }
  Accounts accounts(c.store, c.config, c.clock);
  auto user = accounts.SetPassword(cmd.email, password);
  if (!user) return report(user.error(), "passwd " + PrintSafe(cmd.email));
  fmt::print("changed the password of {}; its logins have ended\n", PrintSafe(user->email));
  return 0;
}

int userRemove(Context& c, const AdminCommand& cmd) {
  // The row is read before the removal because its id selects the account and its e-mail is still
  // needed for the message afterwards.
  auto user = userByEmail(c.store, cmd.email);
  if (!user) return report(user.error());
  // Declared before admin, which refers to it, so it is destroyed after admin.
  auto notices = NewNotices(c.store, cmd.db, c.clock, c.log);
  Admin admin(c.store, *notices);
  auto removed = admin.RemoveUser(user->id);
  if (!removed) return report(removed.error(), "remove user " + PrintSafe(user->email));
  fmt::print("removed user {} (id {}) and {} device{}\n", PrintSafe(user->email), user->id, removed->size(),
             removed->size() == 1 ? "" : "s");
  return 0;
}

int deviceList(Context& c, const AdminCommand& cmd) {
  // All users are loaded even when -user names one, since FormatDevices looks up the owners'
  // addresses in them.
  auto users = c.store.Users();
  if (!users) return report(users.error());
  base::Result<std::vector<DeviceRow>> devices;
  if (cmd.email.empty()) {
    devices = c.store.AllDevices();
  } else {
    auto user = userByEmail(c.store, cmd.email);
    if (!user) return report(user.error());
    devices = c.store.DevicesOf(user->id);
  }
  if (!devices) return report(devices.error());
  fmt::print("{}", FormatDevices(*devices, *users));
  return 0;
}

int deviceRemove(Context& c, const AdminCommand& cmd) {
  // Fetched before the removal: it gives a clear error for an unknown ID and keeps the code and
  // alias for the final message.
  auto dev = c.store.DeviceById(cmd.device_id);
  if (!dev) return report(dev.error());
  if (!*dev) return report(base::errorf("no device {}", cmd.device_id));
  auto notices = NewNotices(c.store, cmd.db, c.clock, c.log);
  Admin admin(c.store, *notices);
  if (auto r = admin.RemoveDevice(cmd.device_id); !r)
    return report(r.error(), fmt::format("remove device {}", cmd.device_id));
  fmt::print("removed device {} ({}, {})\n", (*dev)->id, PrintSafe((*dev)->code), PrintSafe((*dev)->alias));
  return 0;
}

}  // namespace

std::string AdminUsage() { return std::string(kUsage); }

base::Result<AdminCommand> ParseAdminCommand(std::span<const std::string> args) {
  auto isHelp = [](std::string_view a) { return a == "-h" || a == "-help" || a == "--h" || a == "--help"; };
  // Help is recognised in either of the first two places, before the count check, so "user -h"
  // works without a full command.
  if ((args.size() >= 1 && isHelp(args[0])) || (args.size() >= 2 && isHelp(args[1]))) return AdminCommand{};
  if (args.size() < 2) return base::fail(usage("missing command"));
  const std::string words = args[0] + " " + args[1];
  const Spec* spec = nullptr;
  for (const auto& s : specs()) {
    if (s.words == words) spec = &s;
  }
  if (spec == nullptr) return base::fail(usage("unknown command: " + PrintSafe(words)));

  AdminCommand cmd;
  cmd.kind = spec->kind;
  std::vector<std::string> positional;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // A lone "-" counts as an argument. Anything else starting with a dash is a flag, so "device
    // remove -5" fails as an unknown flag and never reaches the number check.
    if (!a.starts_with('-') || a.size() == 1) {
      positional.emplace_back(a);
      continue;
    }
    std::string_view name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> value;
    // Splits at the first "=", so a value may contain more of them: "-db=a=b" gives the name "db"
    // and the value "a=b". The value must be taken before name is shortened.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (!value && (name == "h" || name == "help")) return AdminCommand{};
    if (contains(spec->switches, name)) {
      if (value) return base::fail(usage("flag takes no value: " + PrintSafe(a)));
      // The name is not looked at here, so a second switch in specs() would need its own test.
      cmd.verified = false;  // -unverified, the one switch
      continue;
    }
    if (!contains(spec->value_flags, name))
      return base::fail(usage("unknown flag for " + words + ": " + PrintSafe(a)));
    if (!value) {
      if (i + 1 >= args.size()) return base::fail(usage("flag needs an argument: " + PrintSafe(a)));
      // Takes the next argument whatever it looks like, even with a leading dash, and moves i past
      // it so it is not parsed again. A repeated flag overwrites the earlier value.
      value = args[++i];
    }
    if (name == "db") {
      cmd.db = *value;
    } else if (name == "nickname") {
      cmd.nickname = *value;
    } else if (name == "password") {
      cmd.password = std::string(*value);
    } else if (name == "user") {
      // An empty address would mean all devices to deviceList, so "-user=" is refused rather than
      // widening the listing.
      if (value->empty()) return base::fail(usage("-user needs an e-mail address"));
      cmd.email = *value;
    }
  }
  if (positional.size() < spec->min_args || positional.size() > spec->max_args)
    return base::fail(usage(words + " takes " + std::string(spec->args)));

  switch (cmd.kind) {
    case CommandKind::kUserAdd:
      cmd.email = positional[0];
      if (positional.size() == 2) cmd.password = positional[1];
      break;
    case CommandKind::kUserPasswd:
    case CommandKind::kUserRemove: cmd.email = positional[0]; break;
    case CommandKind::kDeviceRemove: {
      const std::string& id = positional[0];
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
      // The whole text must be a number: "12x" stops at the x, an empty or too large one sets ec,
      // and "0" fails the sign test.
      if (ec != std::errc() || p != id.data() + id.size() || v <= 0)
        return base::fail(usage("device ID must be a positive number, not " + PrintSafe(id)));
      cmd.device_id = v;
      break;
    }
    default: break;
  }
  return cmd;
}

std::string FormatUsers(const std::vector<UserRow>& users, const std::vector<DeviceRow>& devices) {
  std::map<std::int64_t, int> count;
  for (const auto& d : devices) ++count[d.user_id];
  std::vector<std::vector<std::string>> rows = {{"ID", "EMAIL", "NICKNAME", "PLAN", "VERIFIED", "DEVICES"}};
  for (const auto& u : users) {
    // count[u.id] inserts 0 for a user without devices, so the column shows 0.
    rows.push_back({std::to_string(u.id), PrintSafe(u.email), PrintSafe(u.nickname), PrintSafe(u.plan),
                    std::string(yesNo(u.verified)), std::to_string(count[u.id])});
  }
  return FormatTable(rows);
}

std::string FormatDevices(const std::vector<DeviceRow>& devices, const std::vector<UserRow>& users) {
  std::map<std::int64_t, std::string> owner;
  for (const auto& u : users) owner[u.id] = u.email;
  std::vector<std::vector<std::string>> rows = {{"ID", "CODE", "ALIAS", "OS", "OWNER", "LAST SEEN"}};
  for (const auto& d : devices) {
    std::string os = d.os;
    // "Linux" with version "6" gives "Linux (6)"; a version without a name stands alone.
    if (!d.os_version.empty()) os += os.empty() ? d.os_version : " (" + d.os_version + ")";
    const auto o = owner.find(d.user_id);
    // An owner missing from users is shown by number, such as "#7", so the device still gets its
    // row.
    rows.push_back({std::to_string(d.id), PrintSafe(d.code), PrintSafe(d.alias), PrintSafe(os),
                    o == owner.end() ? fmt::format("#{}", d.user_id) : PrintSafe(o->second),
                    d.last_seen > 0 ? Rfc3339(d.last_seen) : "-"});
  }
  return FormatTable(rows);
}

int AdminMain(std::span<const std::string> args) {
  auto cmd = ParseAdminCommand(args);
  if (!cmd) {
    fmt::print(stderr, "{}\n{}", cmd.error().text(), kUsage);
    return 2;
  }
  // Answered before the database is opened, so help works where there is none.
  if (cmd->kind == CommandKind::kHelp) {
    fmt::print("{}", kUsage);
    return 0;
  }
  // The store is declared before the Context that refers to it and lives until the handler has
  // returned.
  auto store = openStore(cmd->db, cmd->kind == CommandKind::kUserAdd);
  if (!store) return report(store.error());
  Context c(**store);
  switch (cmd->kind) {
    case CommandKind::kUserAdd: return userAdd(c, *cmd);
    case CommandKind::kUserList: return userList(c);
    case CommandKind::kUserPasswd: return userPasswd(c, *cmd);
    case CommandKind::kUserRemove: return userRemove(c, *cmd);
    case CommandKind::kDeviceList: return deviceList(c, *cmd);
    case CommandKind::kDeviceRemove: return deviceRemove(c, *cmd);
    case CommandKind::kHelp: break;
  }
  return 0;
}

}  // namespace orbivane::server
