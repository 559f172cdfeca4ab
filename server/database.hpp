// One SQL interface over the two stores the server can use: an SQLite file or a
// PostgreSQL database. SQL is written once with "?" placeholders; values reach it
// only through bound parameters. Integers are 64-bit, texts UTF-8, blobs bytes.
//
// SQL that both understand: INSERT ... RETURNING id for a new row's id; ON CONFLICT
// (...) DO UPDATE / DO NOTHING rather than INSERT OR REPLACE / OR IGNORE; lower() on
// both sides for case-insensitive matches; no rowid, no PRAGMA outside the SQLite
// backend. Schema text is written for SQLite and run with ExecSchema.
#pragma once

#include "base/error.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::server {

// A unique, primary-key, foreign-key or not-null constraint refused the change.
extern const base::ErrorId ErrConstraint;

enum class Dialect { kSqlite, kPostgres };

namespace detail {

class StatementBackend {
 public:
  virtual ~StatementBackend() = default;
  virtual void BindInt(int index, std::int64_t value) = 0;
  virtual void BindText(int index, std::string_view value) = 0;
  virtual void BindBlob(int index, std::span<const std::uint8_t> value) = 0;
  virtual base::Result<bool> Step() = 0;
  virtual std::int64_t Int(int column) const = 0;
  virtual std::string Text(int column) const = 0;
  virtual std::vector<std::uint8_t> Blob(int column) const = 0;
};

class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;
  virtual Dialect dialect() const = 0;
  virtual base::Result<std::unique_ptr<StatementBackend>> Prepare(std::string_view sql) = 0;
  virtual base::Result<void> Exec(const char* sql) = 0;
  virtual base::Result<std::int64_t> LastInsertId() = 0;
  virtual int Changes() const = 0;
  virtual const char* BeginSql() const = 0;
  // Called before the connection is handed out again: reconnects a broken one.
  virtual void Refresh() = 0;
  virtual std::string Describe() const = 0;
};

}  // namespace detail

class Statement {
 public:
  explicit Statement(std::unique_ptr<detail::StatementBackend> impl) : impl_(std::move(impl)) {}
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  // Parameters are numbered from 1, in the order of the statement's "?".
  Statement& Bind(int index, std::int64_t value) {
    impl_->BindInt(index, value);
    return *this;
  }
  Statement& Bind(int index, std::string_view value) {
    impl_->BindText(index, value);
    return *this;
  }
  Statement& Bind(int index, std::span<const std::uint8_t> value) {
    impl_->BindBlob(index, value);
    return *this;
  }
  Statement& Bind(int index, bool value) { return Bind(index, std::int64_t{value}); }
  Statement& Bind(int index, int value) { return Bind(index, std::int64_t{value}); }
  Statement& Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Statement& Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }

  // True while it yields a row; false when done. A bind error shows here.
  base::Result<bool> Step() { return impl_->Step(); }
  // Runs to the end, ignoring rows.
  base::Result<void> Run();

  // Columns from 0. NULL reads as 0, "" or no bytes; a truth value as 1 or 0.
  std::int64_t Int(int column) const { return impl_->Int(column); }
  std::string Text(int column) const { return impl_->Text(column); }
  std::vector<std::uint8_t> Blob(int column) const { return impl_->Blob(column); }

 private:
  std::unique_ptr<detail::StatementBackend> impl_;
};

// One connection, used by one caller at a time.
class Database {
 public:
  explicit Database(std::unique_ptr<detail::DatabaseBackend> impl) : impl_(std::move(impl)) {}
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database() = default;

  Dialect dialect() const { return impl_->dialect(); }
  base::Result<Statement> Prepare(std::string_view sql);
  // Runs fixed SQL (schema, transaction control) that takes no values; may hold
  // several statements.
  base::Result<void> Exec(const char* sql) { return impl_->Exec(sql); }
  // Exec for schema SQL written for SQLite: PostgreSQL gets its own types (see
  // PostgresDdl in pg_text.hpp).
  base::Result<void> ExecSchema(const char* sql);
  // The id the last insert gave its row on this connection. Prefer INSERT ...
  // RETURNING id, which says it in the same statement.
  base::Result<std::int64_t> LastInsertId() { return impl_->LastInsertId(); }
  // Rows changed by the last statement.
  int Changes() const { return impl_->Changes(); }
  // Where the data lives, for the log (never a password).
  std::string Describe() const { return impl_->Describe(); }

 private:
  friend class Transaction;
  friend class ConnectionPool;
  std::unique_ptr<detail::DatabaseBackend> impl_;
};

// The store named by target: "postgres://..." or "postgresql://..." (a libpq URI)
// opens PostgreSQL, anything else is an SQLite file (or ":memory:").
base::Result<Database> OpenDatabase(const std::string& target);
bool IsPostgresTarget(std::string_view target);

// A transaction (SQLite: BEGIN IMMEDIATE, so writers queue up front); rolled back
// when destroyed uncommitted.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  base::Result<void> Commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// Connections to one database, opened as they are needed up to a limit. A caller
// holds one lease at a time: taking a second while holding one may wait forever.
class ConnectionPool {
 public:
  using Opener = std::function<base::Result<Database>()>;
  ConnectionPool(Database first, Opener open, std::size_t max);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), db_(std::move(other.db_)) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Database& operator*() { return *db_; }
    Database* operator->() { return db_.get(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Database> db) : pool_(pool), db_(std::move(db)) {}
    ConnectionPool* pool_;
    std::unique_ptr<Database> db_;
  };

  // Waits for a free connection; fails only when a new one cannot be opened.
  base::Result<Lease> Acquire();
  Dialect dialect() const { return dialect_; }

 private:
  void release(std::unique_ptr<Database> db);

  const Opener open_;
  const std::size_t max_;
  const Dialect dialect_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Database>> idle_;
  std::size_t count_ = 0;
};

}  // namespace orbivane::server
