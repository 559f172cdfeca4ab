/*
 * Starts the server process, or hands over to the admin commands when the first argument is user
 * or device. Serving opens the store, builds the hubs, limits and accounts on top of it, then
 * starts the HTTP server and, with PostgreSQL, the cluster link. The parts hold references to one
 * another, so the order of declaration is also the order of safe teardown. Shutdown stops new
 * connections first, then drains relay sessions for a limited time.
 */
#include "server/app.hpp"

#include "base/clock.hpp"
#include "base/file.hpp"
#include "server/accounts.hpp"
#include "server/admin.hpp"
#include "server/cluster.hpp"
#include "server/cluster_store.hpp"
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

#include <unistd.h>

namespace orbivane::server {

namespace {

// gethostname need not terminate a truncated name; the zeroed buffer and the byte held back do.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// The directory is created, readable by its owner alone, only for the default path; a path given
// by flag is used as it stands.
base::Result<std::string> dbPath(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto path = DefaultDbPath();
  if (!path) return base::fail(path.error());
  if (auto r = base::make_dirs(path->parent_path(), 0700); !r) return base::fail(r.error());
  return path->string();
}

// Crypto and the database for serving; a failure is printed here.
std::unique_ptr<Store> openStore(const std::string& db, std::size_t connections = 8) {
  if (auto r = InitCrypto(); !r) {
    fmt::print(stderr, "{}\n", r.error().text());
    return nullptr;
  }
  // A PostgreSQL target is a connection string, not a file, so it bypasses the path handling.
  auto target = IsPostgresTarget(db) ? base::Result<std::string>(db) : dbPath(db);
  if (!target) {
    fmt::print(stderr, "database: {}\n", target.error().text());
    return nullptr;
  }
  auto store = Store::Open(*target, connections);
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().text());
    return nullptr;
  }
  return std::move(*store);
}

int serve(const Config& cfg) {
  auto store = openStore(cfg.db, static_cast<std::size_t>(cfg.db_connections));
  if (!store) return 1;
  base::Clock& clock = base::system_clock();
  (void)store->DeleteExpiredTokens(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count());

  Log log;
  Metrics metrics;
  ControlHub control;
  // PostgreSQL may be shared by several servers: what they must agree on lives there.
  std::optional<ClusterStore> shared;
  // Stays empty for other databases, and the relay and the limits then get a null pointer and work
  // for this process alone.
  if (store->dialect() == Dialect::kPostgres) shared.emplace(*store);
  RelayOptions relay_options;
  relay_options.hold_bytes = cfg.hold_bytes;
  relay_options.pair_timeout = cfg.pair_timeout;
  relay_options.directory = shared ? &*shared : nullptr;
  relay_options.pending_per_device = cfg.pending_sessions_per_device;
  RelayHub relay(std::move(relay_options), clock, &metrics);
  AttemptLimits limits(cfg, clock, shared ? &*shared : nullptr);
  Accounts accounts(*store, cfg, clock);
  // Declared after what its handler uses, so that watching ends first.
  auto notices = NewNotices(*store, cfg.db, clock, log);
  Admin admin(*store, *notices);
  // The handler captures locals by reference and may run until notices is destroyed. Close reports
  // whether this server held the channel, so only that server logs the removal.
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
  std::unique_ptr<Cluster> cluster;
  if (shared) {
    const std::string node =
        cfg.node.empty() ? fmt::format("{} {}", hostName(), (*server)->Address()) : cfg.node;
    auto started = Cluster::Start(Cluster::Options{cfg.db, node}, *shared, control, clock, log);
    if (!started) {
      fmt::print(stderr, "{}\n", started.error().text());
      return 1;
    }
    cluster = std::move(*started);
    // Possible only now, because the node name may contain the address the HTTP server got when it
    // started.
    control.UseRemote(*cluster);
  }
  // The one line on standard output: scripts and tests wait for it.
  fmt::print("listening on {}\n", (*server)->Address());
  // Output to a pipe is buffered, so without the flush a waiting script would not see the line.
  std::fflush(stdout);
  log.Info("serving {} with database {}{}", (*server)->Address(), store->Describe(),
           cfg.tls_cert.empty() ? "" : " (TLS)");
  (*server)->Run([&relay] { relay.CloseAll(); });
  // Nobody can connect any more: agents are let go, sessions waiting for a side end,
  // and paired ones may go on for the grace time.
  control.CloseAll();
  relay.CloseUnpaired();
  // Skips the wait when nothing is left. WaitEmpty returning false means that the grace time ran
  // out, and CloseAll then ends the rest.
  if (const std::size_t left = relay.Count(); left > 0) {
    log.Info("waiting up to {}s for {} relay sessions",
             std::chrono::duration<double>(cfg.shutdown_grace).count(), left);
    if (!relay.WaitEmpty(clock.now() + cfg.shutdown_grace))
      log.Info("ending {} relay sessions after the grace time", relay.Count());
  }
  relay.CloseAll();
  (*server)->Close(std::chrono::seconds(1));
  // The server goes before the cluster, because its handlers reach the cluster through control.
  server->reset();
  cluster.reset();
  log.Info("stopped");
  return 0;
}

}  // namespace

int ServerMain(std::span<const std::string> args) {
  // Decided before flag parsing, since these commands have arguments of their own.
  if (!args.empty() && (args[0] == "user" || args[0] == "device")) return AdminMain(args);
  auto cfg = ParseFlags(args);
  if (!cfg) {
    // Asking for help is no error: the text goes to standard output with exit code 0, while bad
    // flags give 2 and a failed start gives 1.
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
