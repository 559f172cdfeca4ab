/*
 * Hands SQL to an SQLite or PostgreSQL backend picked from the target, and shares connections
 * through a pool. Acquire takes an idle connection or opens one while count_ is below max_, and
 * the lease hands it back on destruction. count_ covers idle, leased and still opening
 * connections; mu_ guards it together with idle_.
 */
#include "server/database.hpp"

#include "server/pg_text.hpp"
#include "server/postgres.hpp"
#include "server/sqlite.hpp"

namespace orbivane::server {

const base::ErrorId ErrConstraint("constraint");

base::Result<void> Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return base::fail(row.error());
    if (!*row) return {};
  }
}

base::Result<Statement> Database::Prepare(std::string_view sql) {
  auto s = impl_->Prepare(sql);
  if (!s) return base::fail(s.error());
  return Statement(std::move(*s));
}

base::Result<void> Database::ExecSchema(const char* sql) {
  if (dialect() == Dialect::kSqlite) return Exec(sql);
  return Exec(PostgresDdl(sql).c_str());
}

bool IsPostgresTarget(std::string_view target) {
  return target.starts_with("postgres://") || target.starts_with("postgresql://");
}

base::Result<Database> OpenDatabase(const std::string& target) {
  if (IsPostgresTarget(target)) return OpenPostgres(target);
  return OpenSqlite(target);
}

base::Result<Transaction> Transaction::Begin(Database& db) {
  if (auto r = db.Exec(db.impl_->BeginSql()); !r) return base::fail(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->Exec("ROLLBACK");
}

base::Result<void> Transaction::Commit() {
  // Cleared before COMMIT runs, so the destructor sends no ROLLBACK even if COMMIT fails. Commit
  // may be called once.
  Database* db = std::exchange(db_, nullptr);
  return db->Exec("COMMIT");
}

// dialect_ is read here, before the body moves first away.
ConnectionPool::ConnectionPool(Database first, Opener open, std::size_t max)
    : open_(std::move(open)), max_(std::max<std::size_t>(max, 1)), dialect_(first.dialect()) {
  idle_.push_back(std::make_unique<Database>(std::move(first)));
  count_ = 1;
}

base::Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || count_ < max_; });
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      // Refresh may have to reconnect, and other callers should not wait on the lock for that.
      lock.unlock();
      db->impl_->Refresh();
      return Lease(this, std::move(db));
    }
    ++count_;  // a slot for the connection opened below, outside the lock
  }
  auto db = open_();
  if (!db) {
    std::lock_guard lock(mu_);
    // Gives the slot back and wakes a waiter, which may now try to open a connection itself.
    --count_;
    freed_.notify_one();
    return base::fail(db.error());
  }
  return Lease(this, std::make_unique<Database>(std::move(*db)));
}

void ConnectionPool::release(std::unique_ptr<Database> db) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(db));
  freed_.notify_one();
}

ConnectionPool::Lease::~Lease() {
  if (pool_ != nullptr && db_) pool_->release(std::move(db_));
}

}  // namespace orbivane::server
