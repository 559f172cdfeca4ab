/*
 * Runs SQL on one SQLite connection behind the interfaces of database.hpp. OpenSqlite creates the
 * file if needed, opens and configures the handle and wraps it in a Database. From then on Prepare
 * yields statements that take their parameters first, are then stepped, and give out the columns
 * of the current row. Failures come back as base errors with SQLite's message, and a broken
 * constraint met while stepping carries ErrConstraint, so callers can tell it from other failures.
 */
#include "server/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>

namespace orbivane::server {

namespace {

base::Error sqliteError(sqlite3* db, std::string_view op) {
  const int code = sqlite3_extended_errcode(db);
  base::Error err = base::errorf("sqlite {}: {}", op, sqlite3_errmsg(db));
  // The low byte of an extended code is the primary one: SQLITE_CONSTRAINT_UNIQUE is 2067, and
  // 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  if ((code & 0xff) == SQLITE_CONSTRAINT) return err.with_id(ErrConstraint);
  return err;
}

class SqliteStatement final : public detail::StatementBackend {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  void BindInt(int index, std::int64_t value) override {
    check(sqlite3_bind_int64(stmt_.get(), index, value));
  }
  void BindText(int index, std::string_view value) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may be
    // gone by the time of Step.
    check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void BindBlob(int index, std::span<const std::uint8_t> value) override {
    // A zero-length blob still binds as a blob, not as NULL.
    static const std::uint8_t empty = 0;
    const void* p = value.empty() ? &empty : value.data();
    check(sqlite3_bind_blob64(stmt_.get(), index, p, value.size(), SQLITE_TRANSIENT));
  }

  base::Result<bool> Step() override {
    // Binds return nothing, so the first one that failed is kept and reported here, before the
    // statement can run with a parameter missing.
    if (bind_error_) return base::fail(*bind_error_);
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::fail(sqliteError(db_, "step"));
  }

  std::int64_t Int(int column) const override { return sqlite3_column_int64(stmt_.get(), column); }

  std::string Text(int column) const override {
    // The text is fetched before its length, because the fetch may convert the value and so change
    // its byte count. SQL NULL becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
    const int n = sqlite3_column_bytes(stmt_.get(), column);
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
  }

  std::vector<std::uint8_t> Blob(int column) const override {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
    const int n = sqlite3_column_bytes(stmt_.get(), column);
    return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
  }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  void check(int rc) {
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqliteError(db_, "bind");
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  std::optional<base::Error> bind_error_;
};

class SqliteDatabase final : public detail::DatabaseBackend {
 public:
  SqliteDatabase(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  Dialect dialect() const override { return Dialect::kSqlite; }

  base::Result<std::unique_ptr<detail::StatementBackend>> Prepare(std::string_view sql) override {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of the text is compiled, since no tail pointer is passed; scripts
    // of several statements go through Exec.
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      return base::fail(base::errorf("sqlite prepare: {}", sqlite3_errmsg(db_.get())));
    return std::make_unique<SqliteStatement>(db_.get(), stmt);
  }

  base::Result<void> Exec(const char* sql) override {
    char* msg = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message belongs to SQLite, so it is formatted into the error before it is freed.
      base::Error err = base::errorf("sqlite: {}", msg ? msg : sqlite3_errmsg(db_.get()));
      sqlite3_free(msg);
      return base::fail(err);
    }
    return {};
  }

  base::Result<std::int64_t> LastInsertId() override { return sqlite3_last_insert_rowid(db_.get()); }
  int Changes() const override { return sqlite3_changes(db_.get()); }
  // Takes the write lock at the start, so a transaction that reads first cannot be refused the
  // lock halfway through.
  const char* BeginSql() const override { return "BEGIN IMMEDIATE"; }
  void Refresh() override {}
  std::string Describe() const override { return path_; }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
  std::string path_;
};

}  // namespace

base::Result<Database> OpenSqlite(const std::string& path) {
  // Accounts and tokens live here: a new file is the owner's alone (SQLite gives its
  // -wal and -shm files the same permissions).
  if (path != ":memory:" && !path.starts_with("file:")) {
    // O_EXCL leaves an existing file and its permissions alone. A failure here is not reported, as
    // the open below meets the same path.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Wrapped before the result is checked, because SQLite usually hands out a handle even when
  // opening fails, and that handle must be closed too.
  auto backend = std::make_unique<SqliteDatabase>(raw, path);
  if (rc != SQLITE_OK) {
    return base::fail(
        base::errorf("open database {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  // Another process (the user-add command) may write while the server runs.
  sqlite3_busy_timeout(raw, 5000);
  Database db(std::move(backend));
  if (path != ":memory:") {
    // Switching the journal is refused at once, without the busy handler, while another
    // connection (a server starting beside this one) holds the file: ask again, bounded.
    base::Result<void> r;
    // 500 tries 10 ms apart wait about 5 seconds, as long as the busy timeout above. Errors other
    // than SQLITE_BUSY end the loop at once.
    for (int tries = 0; tries < 500; ++tries) {
      r = db.Exec("PRAGMA journal_mode=WAL");
      if (r || (sqlite3_errcode(raw) & 0xff) != SQLITE_BUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!r) return base::fail(r.error());
  }
  // SQLite keeps this setting per connection and ignores it inside a transaction. Without it the
  // ON DELETE CASCADE clauses of the schema would do nothing.
  if (auto r = db.Exec("PRAGMA foreign_keys=ON"); !r) return base::fail(r.error());
  return db;
}

}  // namespace orbivane::server
