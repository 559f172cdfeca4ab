#include "server/app.hpp"

#include "base/clock.hpp"
#include "base/file.hpp"
#include "server/accounts.hpp"
#include "server/admin.hpp"
#include "server/commands.hpp"
#include "server/config.hpp"
#include "server/control_hub.hpp"
#include "server/crypto.hpp"
#include "server/http_server.hpp"
#include "server/log.hpp"
#include "server/metrics.hpp"
#include "server/notices.hpp"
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

base::Result<std::string> dbPath(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto path = DefaultDbPath();
  if (!path) return base::fail(path.error());
  if (auto r = base::make_dirs(path->parent_path(), 0700); !r) return base::fail(r.error());
  return path->string();
}

// Crypto and the database for serving; a failure is printed here.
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
  AttemptLimits limits(cfg, clock);
  Accounts accounts(*store, cfg, clock);
  // Declared after what its handler uses, so that watching ends first.
  auto notices = NewPolledNotices(*store, clock, log);
  Admin admin(*store, *notices);
  if (auto r = notices->Watch([&](const Notice& n) {
        if (n.kind == kDeviceRemoved && control.Close(n.subject))
          log.Info("agent: device {} was removed, its channel closed", n.subject);
      });
      !r) {
    fmt::print(stderr, "{}\n", r.error().text());
    return 1;
  }
  Routes routes(cfg, accounts, control, relay, limits, log, clock, admin, metrics);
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
  if (!args.empty() && (args[0] == "user" || args[0] == "device")) return AdminMain(args);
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
