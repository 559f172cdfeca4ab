// PostgreSQL for tests: a throw-away cluster (initdb, pg_ctl) whose only way in is a
// Unix socket in its own folder, and a fresh database per test in it.
//
// Tests pick the store through ORBIVANE_TEST_PG: unset means SQLite; a folder is a
// cluster started there already (CTest's postgres fixture starts one for the whole
// run); "own" starts one for this test program on first use, stopped at its exit.
#pragma once

#include <filesystem>
#include <string>

namespace orbivane::testing {

// initdb + start in dir (made, or cleared of an earlier cluster), which then holds
// the data, the log and the socket. As root, PostgreSQL runs as the "postgres"
// account. Throws with PostgreSQL's output when it fails.
void start_postgres(const std::filesystem::path& dir);
// Stops the cluster in dir (if it runs) and removes dir.
void stop_postgres(const std::filesystem::path& dir);
// Stops the cluster in dir (clients' connections drop) and starts it again.
void restart_postgres(const std::filesystem::path& dir);

// True when ORBIVANE_TEST_PG asks for PostgreSQL.
bool postgres_wanted();

// A fresh empty database in the tests' cluster, dropped (with whatever is still
// connected to it) by the destructor.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  // "postgresql:///NAME?host=SOCKETDIR&user=postgres", as the server's -db takes it.
  const std::string& uri() const { return uri_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string uri_;
};

}  // namespace orbivane::testing
