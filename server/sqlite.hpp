// The SQLite side of database.hpp: one file (or ":memory:"), opened in WAL mode with
// foreign keys on, so that `user add` may write while the server runs.
#pragma once

#include "server/database.hpp"

#include <string>

namespace orbivane::server {

base::Result<Database> OpenSqlite(const std::string& path);

}  // namespace orbivane::server
