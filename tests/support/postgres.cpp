/*
 * Sets up throw-away PostgreSQL clusters and gives each TestDatabase a database of its own in one.
 * clusterDir() decides which cluster that is: ORBIVANE_TEST_PG names its folder, or holds "own",
 * and then the first use starts a cluster that lives until the program ends. Connections go
 * through a Unix socket in that folder. Databases are created and dropped with SQL through
 * admin(), while the server itself is started and stopped by running pg_ctl.
 */
#include "tests/support/postgres.hpp"

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

namespace orbivane::testing {

namespace {

using namespace std::chrono_literals;

const fs::path kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kAdmin = "postgres";  // the cluster's superuser role

// PostgreSQL refuses to run as root: then its programs run as this account.
std::vector<std::string> asOwner(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void run(const std::vector<std::string>& argv, const std::string& what) {
  const ProcessResult r = run_process(asOwner(argv), 60s);
  if (r.exit_code != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

// The account that runs the server has to create the data folder, the log and the socket in here,
// so as root the folder is handed to it. Without root the server runs as the caller and no change
// of owner is needed.
void makeOwned(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no postgres account to run PostgreSQL as");
    if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + dir.string());
  }
}

struct Finish {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Runs SQL as the superuser in the maintenance database.
void admin(const fs::path& socket_dir, const std::string& sql) {
  const std::string conninfo = "host=" + socket_dir.string() + " user=" + kAdmin + " dbname=postgres";
  // PQconnectdb returns a connection object even when connecting fails; it holds the error text
  // and still has to be finished, which the unique_ptr also does when this function throws.
  std::unique_ptr<PGconn, Finish> conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("connect to test PostgreSQL: " + std::string(PQerrorMessage(conn.get())));
  PGresult* res = PQexec(conn.get(), sql.c_str());
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
  // The message belongs to the result, so it is copied before PQclear frees it.
  const std::string err = ok ? "" : PQresultErrorMessage(res);
  PQclear(res);
  if (!ok) throw std::runtime_error(sql + ": " + err);
}

// The cluster this program started for itself, stopped when the program ends.
class OwnCluster {
 public:
  OwnCluster() : dir_(std::make_unique<TempDir>()) {
    // The temporary folder stays with the current user; the execute bits let the postgres account
    // pass through to "pg" without being able to list the folder.
    fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    start_postgres(path());
  }
  ~OwnCluster() {
    try {
      stop_postgres(path());
    } catch (...) {
    }
  }
  fs::path path() const { return dir_->path() / "pg"; }

 private:
  std::unique_ptr<TempDir> dir_;
};

fs::path clusterDir() {
  const char* v = std::getenv("ORBIVANE_TEST_PG");
  const std::string want = v ? v : "";
  if (want.empty()) throw std::runtime_error("ORBIVANE_TEST_PG is not set");
  if (want != "own") return want;
  // Built by the first call that gets here. If starting it throws, the next call tries again.
  static OwnCluster own;
  return own.path();
}

void startCluster(const fs::path& dir) {
  // No TCP at all; durability does not matter for a throw-away cluster.
  const std::string options = "-c listen_addresses='' -c unix_socket_directories='" + dir.string() +
                              "' -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
                              " -c max_connections=300";
  // With -w, pg_ctl reports success only once the server is ready, so callers can connect straight
  // away.
  run({(kBin / "pg_ctl").string(), "-D", (dir / "data").string(), "-l", (dir / "log").string(), "-o", options,
       "-w", "-t", "60", "start"},
      "pg_ctl start");
}

}  // namespace

void start_postgres(const fs::path& dir) {
  // Clears away a cluster left in this folder, because initdb refuses a data folder that is not
  // empty.
  stop_postgres(dir);
  makeOwned(dir);
  run({(kBin / "initdb").string(), "-D", (dir / "data").string(), "-U", kAdmin, "--auth=trust", "-E", "UTF8",
       "--locale=C", "--no-sync"},
      "initdb");
  startCluster(dir);
}

void restart_postgres(const fs::path& dir) {
  // "fast" ends every session as "immediate" does, but keeps the last commits, which
  // synchronous_commit=off has not written yet.
  run({(kBin / "pg_ctl").string(), "-D", (dir / "data").string(), "-m", "fast", "-w", "stop"}, "pg_ctl stop");
  startCluster(dir);
}

void stop_postgres(const fs::path& dir) {
  std::error_code ec;
  // The pid file can outlast a crashed server, so the outcome of pg_ctl is ignored and the folder
  // is removed either way.
  if (fs::exists(dir / "data" / "postmaster.pid", ec)) {
    (void)run_process(
        asOwner({(kBin / "pg_ctl").string(), "-D", (dir / "data").string(), "-m", "immediate", "-w", "stop"}),
        60s);
  }
  fs::remove_all(dir, ec);
}

bool postgres_wanted() {
  const char* v = std::getenv("ORBIVANE_TEST_PG");
  return v != nullptr && *v != '\0';
}

TestDatabase::TestDatabase() {
  const fs::path dir = clusterDir();
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The process id separates programs sharing a cluster, the counter separates databases within
  // one program, and the random part makes a clash with a leftover name unlikely when a process id
  // comes round again: t4711_0_58213, for example.
  name_ =
      "t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
  // PostgreSQL cannot copy a template that has other sessions connected; template0 accepts no
  // connections, so tests creating databases at the same time do not block each other that way.
  admin(dir, "CREATE DATABASE " + name_ + " TEMPLATE template0 STRATEGY FILE_COPY");
  uri_ = "postgresql:///" + name_ + "?host=" + dir.string() + "&user=" + kAdmin;
}

TestDatabase::~TestDatabase() {
  try {
    // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
    admin(clusterDir(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

}  // namespace orbivane::testing
