/*
 * Keeps users, devices, tokens, device passwords and notices in SQL tables, on SQLite or
 * PostgreSQL. Store::Open connects, brings the schema up to date in one transaction and only then
 * builds the Store, giving it that connection and a function that opens more. The other methods
 * get a connection from Connection(), directly or through a helper, then prepare, bind and step a
 * statement and copy its rows into plain structs. Changes that must stand or fall together share a
 * Transaction whose Commit comes last. A lookup that finds nothing succeeds with an empty
 * optional, so it stays distinct from a database error.
 */
#include "server/store.hpp"

#include <algorithm>
#include <iterator>

namespace orbivane::server {

namespace {

// Written for SQLite; PostgresDdl() gives PostgreSQL its types. Runs at every
// open, so a table added here reaches existing databases too.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  nickname TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL,
  plan TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS access_tokens (
  hash BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_uid TEXT NOT NULL,
  code TEXT NOT NULL UNIQUE,
  alias TEXT NOT NULL,
  os TEXT NOT NULL,
  os_version TEXT NOT NULL,
  status INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  UNIQUE (user_id, device_uid)
);
CREATE TABLE IF NOT EXISTS device_tokens (
  hash BLOB PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS device_tokens_by_device ON device_tokens (device_id, created_at);
CREATE TABLE IF NOT EXISTS passwords (
  id INTEGER PRIMARY KEY,
  device_id INTEGER NOT NULL UNIQUE REFERENCES devices(id) ON DELETE CASCADE,
  ptype TEXT NOT NULL,
  salt BLOB NOT NULL,
  hash BLOB NOT NULL,
  valid_hours INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql";

// Changes to existing databases, in order: the schema version is the number of
// steps applied plus one (version 1 is kSchema alone).
constexpr const char* kMigrations[] = {
    // 2: e-mail matched with lower() on both stores (SQLite's NOCASE is ASCII-only,
    // as its lower() is, so existing rows already fit).
    "CREATE UNIQUE INDEX IF NOT EXISTS users_email_lower ON users (lower(email))",
    // 3: what servers sharing one database tell each other (cluster_store.hpp).
    R"sql(
CREATE TABLE IF NOT EXISTS relay_sessions (
  id TEXT PRIMARY KEY,
  device_id INTEGER NOT NULL,
  client_uid TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS relay_sessions_by_expiry ON relay_sessions (expires_at);
CREATE TABLE IF NOT EXISTS nodes (
  node TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  seen_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS channel_holders (
  device_id INTEGER NOT NULL PRIMARY KEY,
  node TEXT NOT NULL,
  channel INTEGER NOT NULL,
  since INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS channel_holders_by_node ON channel_holders (node);
CREATE TABLE IF NOT EXISTS failures (
  key TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS failures_by_key ON failures (key, at);
CREATE INDEX IF NOT EXISTS failures_by_time ON failures (at);
)sql",
    // 4: messages from other processes to the running servers (notices.hpp; the
    // SQLite ones, PostgreSQL's go by NOTIFY). AUTOINCREMENT: an id is never handed
    // out twice, even once the table has been pruned empty, so a watcher's last seen
    // id stays a safe place to go on from.
    R"sql(
CREATE TABLE IF NOT EXISTS notices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  subject INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
)sql",
};
// With the three steps above this is 1 + 3 = 4. Appending a step raises it by itself; removing or
// reordering steps would break the numbering that existing databases have stored.
constexpr int kSchemaVersion = 1 + static_cast<int>(std::size(kMigrations));

// readDevice takes these columns by position, so a change in the order or number here must be made
// there as well.
constexpr const char* kDeviceColumns =
    "id, user_id, device_uid, code, alias, os, os_version, status, created_at, last_seen";

DeviceRow readDevice(const Statement& s) {
  DeviceRow d;
  d.id = s.Int(0);
  d.user_id = s.Int(1);
  d.device_uid = s.Text(2);
  d.code = s.Text(3);
  d.alias = s.Text(4);
  d.os = s.Text(5);
  d.os_version = s.Text(6);
  d.status = static_cast<int>(s.Int(7));
  d.created_at = s.Int(8);
  d.last_seen = s.Int(9);
  return d;
}

// Expects id, email, nickname, password_hash, verified and plan in exactly this order, which is
// how UserByEmail, UserById and Users each spell out their SELECT.
UserRow readUser(const Statement& s) {
  UserRow u;
  u.id = s.Int(0);
  u.email = s.Text(1);
  u.nickname = s.Text(2);
  u.password_hash = s.Text(3);
  u.verified = s.Int(4) != 0;
  u.plan = s.Text(5);
  return u;
}

std::span<const std::uint8_t> bytes(const Digest& d) { return d; }

// The id of an INSERT ... RETURNING id.
base::Result<std::int64_t> insertedId(Statement& s) {
  // The INSERT runs on this first step, so a duplicate key or a missing parent row shows up here,
  // and its error is passed on unchanged for the caller to inspect.
  auto row = s.Step();
  if (!row) return base::fail(row.error());
  if (!*row) return base::fail("insert returned no id");
  // Copied out before Run, because column values belong to the current row.
  const std::int64_t id = s.Int(0);
  if (auto r = s.Run(); !r) return base::fail(r.error());
  return id;
}

// Gives a device a new password row in place of its old one, in a single transaction, and returns
// the new row's id. A device without a password so far works the same way, as the DELETE then
// simply matches nothing. An unknown device matches nothing in the first two statements and is
// refused by the foreign key at the INSERT.
base::Result<std::int64_t> replacePassword(Database& db, const PasswordRow& p) {
  auto tx = Transaction::Begin(db);
  if (!tx) return base::fail(tx.error());
  // Touching the device's row makes replacements of its password queue up on
  // PostgreSQL (SQLite's BEGIN IMMEDIATE queues every writer already).
  auto lock = db.Prepare("UPDATE devices SET status = status WHERE id = ?");
  if (!lock) return base::fail(lock.error());
  lock->Bind(1, p.device_id);
  if (auto r = lock->Run(); !r) return base::fail(r.error());
  // The old row has to go first: passwords.device_id is UNIQUE, so inserting beside it would fail.
  auto del = db.Prepare("DELETE FROM passwords WHERE device_id = ?");
  if (!del) return base::fail(del.error());
  del->Bind(1, p.device_id);
  if (auto r = del->Run(); !r) return base::fail(r.error());
  auto ins = db.Prepare(
      "INSERT INTO passwords (device_id, ptype, salt, hash, valid_hours, expires_at) VALUES (?, ?, ?, ?, ?, "
      "?) RETURNING id");
  if (!ins) return base::fail(ins.error());
  ins->Bind(1, p.device_id).Bind(2, p.ptype).Bind(3, std::span<const std::uint8_t>(p.salt));
  ins->Bind(4, std::span<const std::uint8_t>(p.hash)).Bind(5, p.valid_hours).Bind(6, p.expires_at);
  auto id = insertedId(*ins);
  if (!id) return base::fail(id.error());
  if (auto r = tx->Commit(); !r) return base::fail(r.error());
  return id;
}

// Cuts a list down to its first row, if there is one. Its callers look devices up by a primary or
// unique key, so there is no second row to lose.
template <class T>
base::Result<std::optional<T>> first(base::Result<std::vector<T>> rows) {
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

// Reads the version the database was left at. SQLite keeps it in the file header as user_version,
// which is 0 in a new file; PostgreSQL has no such slot, so a small table is created on demand to
// hold it.
base::Result<std::int64_t> schemaVersion(Database& db) {
  const bool sqlite = db.dialect() == Dialect::kSqlite;
  if (!sqlite) {
    if (auto r = db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !r)
      return base::fail(r.error());
  }
  auto s = db.Prepare(sqlite ? "PRAGMA user_version" : "SELECT max(version) FROM schema_version");
  if (!s) return base::fail(s.error());
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  return *row ? s->Int(0) : 0;
}

base::Result<void> setSchemaVersion(Database& db, int version) {
  if (db.dialect() == Dialect::kSqlite)
    return db.Exec(fmt::format("PRAGMA user_version = {}", version).c_str());
  // Emptying the table first keeps it at one row, however many updates a database has been
  // through.
  if (auto r = db.Exec("DELETE FROM schema_version"); !r) return r;
  auto s = db.Prepare("INSERT INTO schema_version (version) VALUES (?)");
  if (!s) return base::fail(s.error());
  s->Bind(1, version);
  return s->Run();
}

// Creates or updates the schema; servers that start together take turns.
base::Result<void> migrate(Database& db) {
  // Begun before the version is read. On SQLite this already takes the write lock, so a second
  // server waits here and then reads the version the first one committed; PostgreSQL gets the same
  // effect from the advisory lock below, which lasts until the transaction ends.
  auto tx = Transaction::Begin(db);
  if (!tx) return base::fail(tx.error());
  if (db.dialect() == Dialect::kPostgres) {
    // Any constant will do, as long as it is always the same one.
    if (auto r = db.Exec("SELECT pg_advisory_xact_lock(7306920283)"); !r) return r;
  }
  if (auto r = db.ExecSchema(kSchema); !r) return base::fail(base::wrapf(r.error(), "create schema: {}"));
  auto have = schemaVersion(db);
  if (!have) return base::fail(have.error());
  // Steps only lead forward, so a database at version 5 is refused by a server that knows 4.
  if (*have > kSchemaVersion)
    return base::fail(base::errorf("database {} was made by a newer server", db.Describe()));
  // Step v is kMigrations[v - 2]. A new database at 0 starts at max(2, 1) = 2 and runs entries 0,
  // 1 and 2; one at version 3 starts at 4 and runs entry 2 alone; one already at 4 runs none.
  for (int v = std::max<int>(2, static_cast<int>(*have) + 1); v <= kSchemaVersion; ++v) {
    if (auto r = db.ExecSchema(kMigrations[v - 2]); !r)
      return base::fail(base::wrapf(r.error(), "update schema to version {}: {}", v));
  }
  // Written in the same transaction as the steps, so the stored version cannot run ahead of the
  // tables or lag behind them.
  if (*have < kSchemaVersion) {
    if (auto r = setSchemaVersion(db, kSchemaVersion); !r) return r;
  }
  return tx->Commit();
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& target, std::size_t connections) {
  auto db = OpenDatabase(target);
  if (!db) return base::fail(db.error());
  // Runs on this first connection only. Those opened later by the function passed below skip it
  // and rely on the schema being in place by then.
  if (auto r = migrate(*db); !r) return base::fail(r.error());
  // One SQLite connection: a second one to ":memory:" would be another database.
  if (db->dialect() == Dialect::kSqlite) connections = 1;
  // Taken now because the database is moved away in the constructor call that follows.
  std::string describe = db->Describe();
  return std::unique_ptr<Store>(new Store(
      std::move(*db), [target] { return OpenDatabase(target); }, connections, std::move(describe)));
}

// Returns the new id; user.id is not read. An address that differs from a stored one only in ASCII
// letter case is a duplicate and fails on the unique index over lower(email).
base::Result<std::int64_t> Store::AddUser(const UserRow& user, std::int64_t now) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(
      "INSERT INTO users (email, nickname, password_hash, verified, plan, created_at) VALUES (?, ?, ?, ?, ?, "
      "?) RETURNING id");
  if (!s) return base::fail(s.error());
  s->Bind(1, user.email).Bind(2, user.nickname).Bind(3, user.password_hash).Bind(4, user.verified);
  s->Bind(5, user.plan).Bind(6, now);
  return insertedId(*s);
}

// Both sides go through lower(), so "ANN" finds "ann". The expression has to stay the same as in
// the index users_email_lower, which makes the match unique and lets the lookup use the index.
base::Result<std::optional<UserRow>> Store::UserByEmail(const std::string& email) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(
      "SELECT id, email, nickname, password_hash, verified, plan FROM users WHERE lower(email) = lower(?)");
  if (!s) return base::fail(s.error());
  s->Bind(1, email);
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<UserRow>();
  return std::optional<UserRow>(readUser(*s));
}

base::Result<std::optional<UserRow>> Store::UserById(std::int64_t id) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s =
      (*db)->Prepare("SELECT id, email, nickname, password_hash, verified, plan FROM users WHERE id = ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, id);
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<UserRow>();
  return std::optional<UserRow>(readUser(*s));
}

base::Result<void> Store::AddAccessToken(const Digest& hash, std::int64_t user_id, std::int64_t expires_at) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare("INSERT INTO access_tokens (hash, user_id, expires_at) VALUES (?, ?, ?)");
  if (!s) return base::fail(s.error());
  s->Bind(1, bytes(hash)).Bind(2, user_id).Bind(3, expires_at);
  return s->Run();
}

// Shared lookup for both token tables. The SQL must have one placeholder, for the hash, and select
// the hash, the owner's id and the expiry in that order. Expiry is not checked: a token past its
// time is still returned until DeleteExpiredTokens removes it, so the caller has to compare
// expires_at.
base::Result<std::optional<TokenRow>> Store::token(const char* sql, const Digest& hash) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(sql);
  if (!s) return base::fail(s.error());
  s->Bind(1, bytes(hash));
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<TokenRow>();
  TokenRow t;
  const auto stored = s->Blob(0);
  // t.hash is not resized, so a longer blob would be copied past its end. A stored hash of another
  // length counts as not found.
  if (stored.size() != t.hash.size()) return std::optional<TokenRow>();
  std::copy(stored.begin(), stored.end(), t.hash.begin());
  t.owner = s->Int(1);
  t.expires_at = s->Int(2);
  return std::optional<TokenRow>(t);
}

base::Result<std::optional<TokenRow>> Store::AccessToken(const Digest& hash) {
  return token("SELECT hash, user_id, expires_at FROM access_tokens WHERE hash = ?", hash);
}

base::Result<std::optional<TokenRow>> Store::DeviceToken(const Digest& hash) {
  return token("SELECT hash, device_id, expires_at FROM device_tokens WHERE hash = ?", hash);
}

// Keeps the token named by newest and, of the user's others, the keep - 1 that expire last. With
// keep = 3 and others expiring at 400, 300 and 200, the subquery picks 400 and 300, and 200 is
// deleted. Leaving newest out of both parts protects it whatever its expiry and stops it from
// using up one of the places. Ordering by hash as well settles ties in the same way each time.
base::Result<void> Store::TrimAccessTokens(std::int64_t user_id, const Digest& newest, int keep) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(
      "DELETE FROM access_tokens WHERE user_id = ? AND hash <> ? AND hash NOT IN "
      "(SELECT hash FROM access_tokens WHERE user_id = ? AND hash <> ? ORDER BY expires_at DESC, hash DESC "
      "LIMIT ?)");
  if (!s) return base::fail(s.error());
  s->Bind(1, user_id).Bind(2, bytes(newest)).Bind(3, user_id).Bind(4, bytes(newest));
  // A negative LIMIT means no limit in SQLite, so keep = 0 would spare every token. Clamped to 0,
  // it leaves just the newest, as keep = 1 does.
  s->Bind(5, std::max(0, keep - 1));
  return s->Run();
}

// The number of rows deleted is not looked at, so a hash that is not stored counts as success.
base::Result<void> Store::DeleteAccessToken(const Digest& hash) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare("DELETE FROM access_tokens WHERE hash = ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, bytes(hash));
  return s->Run();
}

// Adds a token and trims the device's older ones in one transaction, so a failed trim does not
// leave an extra token committed. Unlike TrimAccessTokens it ranks by creation time, so a
// long-lived old token does not outrank a newer short one. The index on (device_id, created_at)
// fits this query.
base::Result<void> Store::AddDeviceToken(const Digest& hash, std::int64_t device_id, const std::string& label,
                                         std::int64_t now, std::int64_t expires_at, int keep) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto tx = Transaction::Begin(**db);
  if (!tx) return base::fail(tx.error());
  auto ins = (*db)->Prepare(
      "INSERT INTO device_tokens (hash, device_id, label, created_at, expires_at) VALUES (?, ?, ?, ?, ?)");
  if (!ins) return base::fail(ins.error());
  ins->Bind(1, bytes(hash)).Bind(2, device_id).Bind(3, label).Bind(4, now).Bind(5, expires_at);
  if (auto r = ins->Run(); !r) return r;
  // The new token stays; of the others the newest keep-1 do.
  auto trim = (*db)->Prepare(
      "DELETE FROM device_tokens WHERE device_id = ? AND hash <> ? AND hash NOT IN "
      "(SELECT hash FROM device_tokens WHERE device_id = ? AND hash <> ? ORDER BY created_at DESC, hash DESC "
      "LIMIT ?)");
  if (!trim) return base::fail(trim.error());
  trim->Bind(1, device_id).Bind(2, bytes(hash)).Bind(3, device_id).Bind(4, bytes(hash));
  trim->Bind(5, std::max(keep - 1, 0));
  if (auto r = trim->Run(); !r) return r;
  return tx->Commit();
}

// The bound is inclusive: a token with expires_at 1000 goes once now is 1000. The two deletes
// share no transaction, so if the second fails the first may already have taken effect; calling
// again simply finishes the work.
base::Result<void> Store::DeleteExpiredTokens(std::int64_t now) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  for (const char* sql : {"DELETE FROM access_tokens WHERE expires_at <= ?",
                          "DELETE FROM device_tokens WHERE expires_at <= ?"}) {
    auto s = (*db)->Prepare(sql);
    if (!s) return base::fail(s.error());
    s->Bind(1, now);
    if (auto r = s->Run(); !r) return r;
  }
  return {};
}

// Returns the new id; d.id is not read. Two rules can refuse the row: one user cannot have the
// same device_uid twice, and a code is unique across all users. A caller that retries with a fresh
// code should bear in mind that ErrConstraint alone does not say which of them was broken.
base::Result<std::int64_t> Store::AddDevice(const DeviceRow& d) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(
      "INSERT INTO devices (user_id, device_uid, code, alias, os, os_version, status, created_at, last_seen) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
  if (!s) return base::fail(s.error());
  s->Bind(1, d.user_id).Bind(2, d.device_uid).Bind(3, d.code).Bind(4, d.alias).Bind(5, d.os);
  s->Bind(6, d.os_version).Bind(7, d.status).Bind(8, d.created_at).Bind(9, d.last_seen);
  return insertedId(*s);
}

// Runs a device query and collects all its rows. The SQL must select kDeviceColumns, and bind is
// called once, before the first step, to fill every placeholder. It is not kept afterwards, so the
// callers' lambdas may capture their arguments by reference. An error partway drops the rows read
// so far.
template <class BindFn>
base::Result<std::vector<DeviceRow>> Store::devices(const char* sql, BindFn bind) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(sql);
  if (!s) return base::fail(s.error());
  bind(*s);
  std::vector<DeviceRow> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    out.push_back(readDevice(*s));
  }
}

base::Result<std::optional<DeviceRow>> Store::DeviceById(std::int64_t id) {
  // Built once, on the first call, and kept for the life of the program, so the pointer from
  // c_str() stays valid during the query.
  static const std::string sql = std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE id = ?";
  return first(devices(sql.c_str(), [&](Statement& s) { s.Bind(1, id); }));
}

base::Result<std::optional<DeviceRow>> Store::DeviceByUid(std::int64_t user_id, const std::string& uid) {
  static const std::string sql =
      std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE user_id = ? AND device_uid = ?";
  return first(devices(sql.c_str(), [&](Statement& s) { s.Bind(1, user_id).Bind(2, uid); }));
}

base::Result<std::optional<DeviceRow>> Store::DeviceByCode(const std::string& code) {
  static const std::string sql = std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE code = ?";
  return first(devices(sql.c_str(), [&](Statement& s) { s.Bind(1, code); }));
}

base::Result<std::vector<DeviceRow>> Store::DevicesOf(std::int64_t user_id) {
  static const std::string sql =
      std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE user_id = ? ORDER BY id";
  return devices(sql.c_str(), [&](Statement& s) { s.Bind(1, user_id); });
}

base::Result<std::int64_t> Store::CountDevices(std::int64_t user_id) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare("SELECT COUNT(*) FROM devices WHERE user_id = ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, user_id);
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  return *row ? s->Int(0) : 0;
}

// Writes only these four columns; changes made to the code, status, owner or other fields of d are
// not saved. All four are overwritten, so d should come from a full row. An id that does not exist
// is not reported.
base::Result<void> Store::UpdateDevice(const DeviceRow& d) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare("UPDATE devices SET alias = ?, os = ?, os_version = ?, last_seen = ? WHERE id = ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, d.alias).Bind(2, d.os).Bind(3, d.os_version).Bind(4, d.last_seen).Bind(5, d.id);
  return s->Run();
}

base::Result<std::int64_t> Store::ReplacePassword(const PasswordRow& p) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  return replacePassword(**db, p);
}

// Returns the row as stored, even when expires_at has passed; judging that is left to the caller.
// device_id is UNIQUE, so one step is enough.
base::Result<std::optional<PasswordRow>> Store::PasswordOf(std::int64_t device_id) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(
      "SELECT id, device_id, ptype, salt, hash, valid_hours, expires_at FROM passwords WHERE device_id = ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, device_id);
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<PasswordRow>();
  PasswordRow p;
  p.id = s->Int(0);
  p.device_id = s->Int(1);
  p.ptype = s->Text(2);
  p.salt = s->Blob(3);
  p.hash = s->Blob(4);
  p.valid_hours = s->Int(5);
  p.expires_at = s->Int(6);
  return std::optional<PasswordRow>(std::move(p));
}

base::Result<std::vector<UserRow>> Store::Users() {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare("SELECT id, email, nickname, password_hash, verified, plan FROM users ORDER BY id");
  if (!s) return base::fail(s.error());
  std::vector<UserRow> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    out.push_back(readUser(*s));
  }
}

base::Result<std::vector<DeviceRow>> Store::AllDevices() {
  static const std::string sql = std::string("SELECT ") + kDeviceColumns + " FROM devices ORDER BY id";
  // The query has no placeholders, so there is nothing to bind.
  return devices(sql.c_str(), [](Statement&) {});
}

// Replaces the password hash and drops all the user's access tokens in the same transaction, so no
// login from before the change outlives it. Device tokens are left as they are. Returns false if
// there is no such user.
base::Result<bool> Store::SetPasswordHash(std::int64_t user_id, const std::string& hash) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto tx = Transaction::Begin(**db);
  if (!tx) return base::fail(tx.error());
  auto upd = (*db)->Prepare("UPDATE users SET password_hash = ? WHERE id = ?");
  if (!upd) return base::fail(upd.error());
  upd->Bind(1, hash).Bind(2, user_id);
  if (auto r = upd->Run(); !r) return base::fail(r.error());
  // Has to be asked before the DELETE below, which would replace the count with its own. Storing
  // the same hash again still counts as one changed row, so it also returns true.
  if ((*db)->Changes() == 0) return false;
  auto del = (*db)->Prepare("DELETE FROM access_tokens WHERE user_id = ?");
  if (!del) return base::fail(del.error());
  del->Bind(1, user_id);
  if (auto r = del->Run(); !r) return base::fail(r.error());
  if (auto r = tx->Commit(); !r) return base::fail(r.error());
  return true;
}

// The device's tokens and password go with it through ON DELETE CASCADE. Rows in relay_sessions
// and channel_holders have no foreign key to devices, so this statement leaves them in place.
// Returns false when the id was not there.
base::Result<bool> Store::RemoveDevice(std::int64_t device_id) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare("DELETE FROM devices WHERE id = ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, device_id);
  if (auto r = s->Run(); !r) return base::fail(r.error());
  return (*db)->Changes() > 0;
}

// Deletes a user and returns the ids of the devices that went too, for instance {3, 7}. An empty
// optional means there was no such user, while an empty list means a user without devices. Access
// tokens and devices follow by cascade, and device tokens and passwords follow the devices.
base::Result<std::optional<std::vector<std::int64_t>>> Store::RemoveUser(std::int64_t user_id) {
  using Removed = std::optional<std::vector<std::int64_t>>;
  auto db = Connection();
  if (!db) return base::fail(db.error());
  // One transaction, so that a device bound meanwhile cannot go without being named.
  auto tx = Transaction::Begin(**db);
  if (!tx) return base::fail(tx.error());
  // Read before the DELETE, because the cascade removes these rows and their ids could not be
  // found afterwards.
  auto ids = (*db)->Prepare("SELECT id FROM devices WHERE user_id = ? ORDER BY id");
  if (!ids) return base::fail(ids.error());
  ids->Bind(1, user_id);
  std::vector<std::int64_t> devices;
  for (;;) {
    auto row = ids->Step();
    if (!row) return base::fail(row.error());
    if (!*row) break;
    devices.push_back(ids->Int(0));
  }
  auto del = (*db)->Prepare("DELETE FROM users WHERE id = ?");
  if (!del) return base::fail(del.error());
  del->Bind(1, user_id);
  if (auto r = del->Run(); !r) return base::fail(r.error());
  if ((*db)->Changes() == 0) return Removed();
  if (auto r = tx->Commit(); !r) return base::fail(r.error());
  return Removed(std::move(devices));
}

base::Result<std::int64_t> Store::AddNotice(const std::string& kind, std::int64_t subject, std::int64_t now) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare("INSERT INTO notices (kind, subject, created_at) VALUES (?, ?, ?) RETURNING id");
  if (!s) return base::fail(s.error());
  s->Bind(1, kind).Bind(2, subject).Bind(3, now);
  return insertedId(*s);
}

// Returns at most limit notices in rising id order, starting just above after_id. With ids 5 to 8
// stored, asking after 5 with limit 2 gives 6 and 7, and asking after 7 gives 8. A watcher passes
// on the last id it received, and a full batch may mean that more are waiting.
base::Result<std::vector<NoticeRow>> Store::NoticesAfter(std::int64_t after_id, int limit) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s =
      (*db)->Prepare("SELECT id, kind, subject, created_at FROM notices WHERE id > ? ORDER BY id LIMIT ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, after_id).Bind(2, limit);
  std::vector<NoticeRow> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    out.push_back(NoticeRow{s->Int(0), s->Text(1), s->Int(2), s->Int(3)});
  }
}

base::Result<std::int64_t> Store::LastNoticeId() {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  // MAX over an empty table is NULL, which COALESCE turns into 0. Ids start at 1, so going on from
  // 0 misses nothing even if the table had been pruned.
  auto s = (*db)->Prepare("SELECT COALESCE(MAX(id), 0) FROM notices");
  if (!s) return base::fail(s.error());
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  return *row ? s->Int(0) : 0;
}

// The bound is exclusive, unlike that of DeleteExpiredTokens: a notice created exactly at
// created_at stays.
base::Result<void> Store::DeleteNoticesBefore(std::int64_t created_at) {
  auto db = Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare("DELETE FROM notices WHERE created_at < ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, created_at);
  return s->Run();
}

}  // namespace orbivane::server
