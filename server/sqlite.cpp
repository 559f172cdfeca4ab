#include "server/sqlite.hpp"

#include <sqlite3.h>

namespace orbivane::server {

const base::ErrorId ErrConstraint("constraint");

void Statement::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

base::Error Statement::error(std::string_view op) const {
  const int code = sqlite3_extended_errcode(db_);
  base::Error err = base::errorf("sqlite {}: {}", op, sqlite3_errmsg(db_));
  if ((code & 0xff) == SQLITE_CONSTRAINT) return err.with_id(ErrConstraint);
  return err;
}

Statement& Statement::Bind(int index, std::int64_t value) {
  if (!bind_error_ && sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) bind_error_ = error("bind");
  return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
  if (!bind_error_ && sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8) != SQLITE_OK)
    bind_error_ = error("bind");
  return *this;
}

Statement& Statement::Bind(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const std::uint8_t empty = 0;
  const void* p = value.empty() ? &empty : value.data();
  if (!bind_error_ && sqlite3_bind_blob64(stmt_.get(), index, p, value.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    bind_error_ = error("bind");
  return *this;
}

base::Result<bool> Statement::Step() {
  if (bind_error_) return base::fail(*bind_error_);
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(error("step"));
}

base::Result<void> Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return base::fail(row.error());
    if (!*row) return {};
  }
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::string Statement::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> Statement::Blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
}

base::Result<Database> Database::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    return base::fail(
        base::errorf("open database {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  // Another process (the user-add command) may write while the server runs.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

base::Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return base::fail(base::errorf("sqlite prepare: {}", sqlite3_errmsg(db_.get())));
  }
  return Statement(db_.get(), stmt);
}

base::Result<void> Database::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error err = base::errorf("sqlite: {}", msg ? msg : sqlite3_errmsg(db_.get()));
    sqlite3_free(msg);
    return base::fail(err);
  }
  return {};
}

std::int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_.get()); }
int Database::Changes() const { return sqlite3_changes(db_.get()); }

base::Result<Transaction> Transaction::Begin(Database& db) {
  if (auto r = db.Exec("BEGIN IMMEDIATE"); !r) return base::fail(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->Exec("ROLLBACK");
}

base::Result<void> Transaction::Commit() {
  Database* db = db_;
  db_ = nullptr;
  return db->Exec("COMMIT");
}

}  // namespace orbivane::server
