#include "server/app.hpp"

#include "base/clock.hpp"
#include "base/file.hpp"
#include "server/accounts.hpp"
#include "server/config.hpp"
#include "server/control_hub.hpp"
#include "server/crypto.hpp"
#include "server/http_server.hpp"
#include "server/log.hpp"
#include "server/metrics.hpp"
#include "server/ratelimit.hpp"
#include "server/refusal.hpp"
#include "server/relay_hub.hpp"
#include "server/routes.hpp"
#include "server/store.hpp"

#include <fmt/core.h>
#include <optional>

#include <cstdio>

namespace orbivane::server {

namespace {

constexpr std::string_view kUserUsage =
    "Usage: orbivane-server user add EMAIL PASSWORD [--unverified] [-nickname NAME] [-db PATH]\n";

base::Result<std::string> dbPath(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto path = DefaultDbPath();
  if (!path) return base::fail(path.error());
  if (auto r = base::make_dirs(path->parent_path(), 0700); !r) return base::fail(r.error());
  return path->string();
}

// Crypto and the database, as both the server and the user command need them; a
// failure is printed here.
struct OpenedStore {
  std::unique_ptr<Store> store;
  std::string path;
};
std::optional<OpenedStore> openStore(const std::string& db) {
  if (auto r = InitCrypto(); !r) {
    fmt::print(stderr, "{}\n", r.error().text());
    return std::nullopt;
  }
  auto path = dbPath(db);
  if (!path) {
    fmt::print(stderr, "database: {}\n", path.error().text());
    return std::nullopt;
  }
  auto store = Store::Open(*path);
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().text());
    return std::nullopt;
  }
  return OpenedStore{std::move(*store), *path};
}

int userCommand(std::span<const std::string> args) {
  if (args.empty() || args[0] != "add") {
    fmt::print(stderr, "{}", kUserUsage);
    return 2;
  }
  std::vector<std::string> positional;
  std::string db, nickname;
  bool verified = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--unverified" || a == "-unverified") {
      verified = false;
    } else if (a == "-db" || a == "--db" || a == "-nickname" || a == "--nickname") {
      if (i + 1 >= args.size()) {
        fmt::print(stderr, "flag needs an argument: {}\n{}", a, kUserUsage);
        return 2;
      }
      (a.ends_with("db") ? db : nickname) = args[++i];
    } else if (a.starts_with("-db=") || a.starts_with("--db=")) {
      db = a.substr(a.find('=') + 1);
    } else if (a.starts_with("-") && a.size() > 1) {
      fmt::print(stderr, "unknown flag: {}\n{}", a, kUserUsage);
      return 2;
    } else {
      positional.emplace_back(a);
    }
  }
  if (positional.size() != 2) {
    fmt::print(stderr, "{}", kUserUsage);
    return 2;
  }
  auto opened = openStore(db);
  if (!opened) return 1;
  auto& store = opened->store;
  Config cfg;
  Accounts accounts(*store, cfg, base::system_clock());
  auto user = accounts.CreateUser(positional[0], positional[1], nickname, verified);
  if (!user) {
    fmt::print(stderr, "add user {}: {}\n", positional[0], user.error().text());
    return 1;
  }
  fmt::print("added user {} (id {}{})\n", user->email, user->id, verified ? "" : ", unverified");
  return 0;
}

int serve(const Config& cfg) {
  auto opened = openStore(cfg.db);
  if (!opened) return 1;
  auto& store = opened->store;
  const std::string& path = opened->path;
  base::Clock& clock = base::system_clock();
  (void)store->DeleteExpiredTokens(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());

  Log log;
  Metrics metrics;
  ControlHub control;
  RelayOptions relay_options;
  relay_options.hold_bytes = cfg.hold_bytes;
  relay_options.pair_timeout = cfg.pair_timeout;
  relay_options.pending_per_device = cfg.pending_sessions_per_device;
  RelayHub relay(std::move(relay_options), clock, &metrics);
  RateLimiter limiter(cfg.rate_limit, clock);
  Accounts accounts(*store, cfg, clock);
  Routes routes(cfg, accounts, control, relay, limiter, log, clock, metrics);
  auto server = HttpServer::Start(cfg, routes, control, log, clock);
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().text());
    return 1;
  }
  // The one line on standard output: scripts and tests wait for it.
  fmt::print("listening on {}\n", (*server)->Address());
  std::fflush(stdout);
  log.Info("serving {} with database {}{}", (*server)->Address(), path, cfg.tls_cert.empty() ? "" : " (TLS)");
  (*server)->Run([&relay] { relay.CloseAll(); });
  // Nobody can connect any more: agents are let go, sessions waiting for a side end,
  // and paired ones may go on for the grace time.
  control.CloseAll();
  relay.CloseUnpaired();
  if (const std::size_t left = relay.Count(); left > 0) {
    log.Info("waiting up to {}s for {} relay sessions",
             std::chrono::duration<double>(cfg.shutdown_grace).count(), left);
    if (!relay.WaitEmpty(clock.now() + cfg.shutdown_grace))
      log.Info("ending {} relay sessions after the grace time", relay.Count());
  }
  relay.CloseAll();
  (*server)->Close(std::chrono::seconds(1));
  server->reset();
  log.Info("stopped");
  return 0;
}

}  // namespace

int ServerMain(std::span<const std::string> args) {
  if (!args.empty() && args[0] == "user") return userCommand(args.subspan(1));
  auto cfg = ParseFlags(args);
  if (!cfg) {
    if (base::is(cfg.error(), ErrHelp)) {
      fmt::print("{}", Usage());
      return 0;
    }
    fmt::print(stderr, "{}\nRun orbivane-server -h for the flags.\n", cfg.error().text());
    return 2;
  }
  return serve(*cfg);
}

}  // namespace orbivane::server
