// The PostgreSQL side of database.hpp, through libpq: "?" placeholders become $n,
// integers go as int8, texts as text and blobs as binary bytea. Every connection
// speaks UTF-8, keeps notices out of the log and gives up connecting after 10 s
// unless the URI says otherwise.
#pragma once

#include "server/database.hpp"

#include <memory>
#include <string>

struct pg_conn;

namespace orbivane::server {

base::Result<Database> OpenPostgres(const std::string& uri);

// A bare libpq connection, for what the SQL interface does not cover (LISTEN).
struct PgConnClose {
  void operator()(pg_conn* c) const;
};
using PgConn = std::unique_ptr<pg_conn, PgConnClose>;
base::Result<PgConn> ConnectPostgres(const std::string& uri);

}  // namespace orbivane::server
