/*
 * Keeps in the database what the nodes share: relay sessions, failures by key, and which node
 * holds each device's channel. Each method gets its connection from store_, and the simple writes
 * go through run. AddUnder and Hold put a read and a write in one transaction, because the two
 * must fit together. The holder methods meet in two tables: HolderOf joins a device's row with the
 * stamp that NodeStarted and NodeSeen leave for its node. Session and failure times are in
 * milliseconds.
 */
#include "server/cluster_store.hpp"

namespace orbivane::server {

namespace {

std::int64_t unixMs(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Newest first and at most limit rows, so the last element is the oldest one returned. A failure
// at exactly since_ms is left out.
base::Result<std::vector<std::int64_t>> recentFailures(Database& db, const std::string& key,
                                                       std::int64_t since_ms, int limit) {
  auto s = db.Prepare("SELECT at FROM failures WHERE key = ? AND at > ? ORDER BY at DESC LIMIT ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, key).Bind(2, since_ms).Bind(3, limit);
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = s->Step();
    if (!row) return base::fail(row.error());
    if (!*row) return out;
    out.push_back(s->Int(0));
  }
}

base::Result<void> addFailure(Database& db, const std::string& key, std::int64_t at_ms,
                              std::int64_t forget_before_ms) {
  // Clears old failures of all keys, not just this one, so the rows of keys that no longer fail go
  // too.
  auto old = db.Prepare("DELETE FROM failures WHERE at <= ?");
  if (!old) return base::fail(old.error());
  old->Bind(1, forget_before_ms);
  if (auto r = old->Run(); !r) return r;
  auto s = db.Prepare("INSERT INTO failures (key, at) VALUES (?, ?)");
  if (!s) return base::fail(s.error());
  s->Bind(1, key).Bind(2, at_ms);
  return s->Run();
}

}  // namespace

// bind is called before this returns, so the callers' lambdas may capture locals by reference.
// Rows of a SELECT are not handed back.
base::Result<void> ClusterStore::run(const char* sql, const std::function<void(Statement&)>& bind) {
  auto db = store_.Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(sql);
  if (!s) return base::fail(s.error());
  bind(*s);
  return s->Run();
}

base::Result<void> ClusterStore::Put(const Entry& e, std::size_t keep) {
  auto db = store_.Connection();
  if (!db) return base::fail(db.error());
  const std::int64_t expires = unixMs(e.expires);
  // Sessions nobody took go a day after they ran out (nodes' clocks may differ a little).
  auto old = (*db)->Prepare("DELETE FROM relay_sessions WHERE expires_at < ?");
  if (!old) return base::fail(old.error());
  // Counted back from the new session's expiry, not from the present: 86,400,000 ms before it.
  old->Bind(1, expires - std::int64_t{24} * 3600 * 1000);
  if (auto r = old->Run(); !r) return r;
  auto s = (*db)->Prepare(
      "INSERT INTO relay_sessions (id, device_id, client_uid, token_hash, expires_at) VALUES (?, ?, ?, ?, "
      "?)");
  if (!s) return base::fail(s.error());
  s->Bind(1, e.session_id).Bind(2, e.device_id).Bind(3, e.client_uid);
  s->Bind(4, std::span<const std::uint8_t>(e.token_hash)).Bind(5, expires);
  if (auto r = s->Run(); !r) return r;
  // The device's sessions nobody joined yet beyond keep: the oldest go.
  auto trim = (*db)->Prepare(
      "DELETE FROM relay_sessions WHERE device_id = ? AND id <> ? AND id NOT IN "
      "(SELECT id FROM relay_sessions WHERE device_id = ? AND id <> ? ORDER BY expires_at DESC, id DESC "
      "LIMIT ?)");
  if (!trim) return base::fail(trim.error());
  trim->Bind(1, e.device_id).Bind(2, e.session_id).Bind(3, e.device_id).Bind(4, e.session_id);
  // The query leaves out the new session by its id, yet it takes one of the places: with keep at
  // 3, two others stay. A keep of 0 removes the others but not the new one.
  trim->Bind(5, static_cast<std::int64_t>(keep > 0 ? keep - 1 : 0));
  return trim->Run();
}

// Deleting and reading in one statement lets a session be taken once: of two nodes asking for the
// same id, one gets the row and the other an empty optional. The expiry is handed back without
// being checked here.
base::Result<std::optional<RelayDirectory::Entry>> ClusterStore::Take(const std::string& session_id) {
  auto db = store_.Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(
      "DELETE FROM relay_sessions WHERE id = ? RETURNING device_id, client_uid, token_hash, expires_at");
  if (!s) return base::fail(s.error());
  s->Bind(1, session_id);
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<Entry>();
  Entry e;
  e.session_id = session_id;
  e.device_id = s->Int(0);
  e.client_uid = s->Text(1);
  e.token_hash = s->Blob(2);
  e.expires = base::WallTime(
      std::chrono::duration_cast<base::WallTime::duration>(std::chrono::milliseconds(s->Int(3))));
  if (auto r = s->Run(); !r) return base::fail(r.error());
  return std::optional<Entry>(std::move(e));
}

base::Result<std::vector<std::int64_t>> ClusterStore::Recent(const std::string& key, std::int64_t since_ms,
                                                             int limit) {
  auto db = store_.Connection();
  if (!db) return base::fail(db.error());
  return recentFailures(**db, key, since_ms, limit);
}

// Adds a failure unless limit of them already lie after since_ms. An empty optional means it was
// added; otherwise the value is the oldest of the newest limit failures. With limit 3 and failures
// at 100, 200, 300 and 400 that is 200: once it falls out of the window two are left, and there is
// room again.
base::Result<std::optional<std::int64_t>> ClusterStore::AddUnder(const std::string& key,
                                                                 std::int64_t since_ms, int limit,
                                                                 std::int64_t at_ms,
                                                                 std::int64_t forget_before_ms) {
  auto db = store_.Connection();
  if (!db) return base::fail(db.error());
  auto tx = Transaction::Begin(**db);
  if (!tx) return base::fail(tx.error());
  // Taken before counting and held until the transaction ends; otherwise two nodes could both
  // count one below the limit and both add. Two keys with the same hash merely wait for each
  // other.
  if ((*db)->dialect() == Dialect::kPostgres) {
    // Attempts on one key queue up here, on every node (SQLite's writers queue anyway).
    auto lock = (*db)->Prepare("SELECT pg_advisory_xact_lock(hashtext(?))");
    if (!lock) return base::fail(lock.error());
    lock->Bind(1, key);
    if (auto r = lock->Run(); !r) return base::fail(r.error());
  }
  auto recent = recentFailures(**db, key, since_ms, limit);
  if (!recent) return base::fail(recent.error());
  if (recent->size() >= static_cast<std::size_t>(limit)) return std::optional<std::int64_t>(recent->back());
  if (auto r = addFailure(**db, key, at_ms, forget_before_ms); !r) return base::fail(r.error());
  if (auto r = tx->Commit(); !r) return base::fail(r.error());
  return std::optional<std::int64_t>();
}

base::Result<void> ClusterStore::RemoveNewest(const std::string& key) {
  // Failures of one key in the same millisecond go together: rare, and on the
  // forgiving side.
  return run("DELETE FROM failures WHERE key = ? AND at = (SELECT MAX(at) FROM failures WHERE key = ?)",
             [&](Statement& s) { s.Bind(1, key).Bind(2, key); });
}

base::Result<void> ClusterStore::Add(const std::string& key, std::int64_t at_ms,
                                     std::int64_t forget_before_ms) {
  auto db = store_.Connection();
  if (!db) return base::fail(db.error());
  return addFailure(**db, key, at_ms, forget_before_ms);
}

// Returns the row that was there before, which may belong to the same node or to one no longer
// alive; the caller decides what to do about it. Channel numbers are stored as signed and cast
// back, which keeps all 64 bits.
base::Result<std::optional<ClusterStore::Holder>> ClusterStore::Hold(std::int64_t device_id, const Holder& h,
                                                                     std::int64_t now) {
  auto db = store_.Connection();
  if (!db) return base::fail(db.error());
  auto tx = Transaction::Begin(**db);
  if (!tx) return base::fail(tx.error());
  auto before = (*db)->Prepare("SELECT node, channel FROM channel_holders WHERE device_id = ?");
  if (!before) return base::fail(before.error());
  before->Bind(1, device_id);
  auto row = before->Step();
  if (!row) return base::fail(row.error());
  std::optional<Holder> replaced;
  if (*row) replaced = Holder{before->Text(0), static_cast<std::uint64_t>(before->Int(1))};
  auto s = (*db)->Prepare(
      "INSERT INTO channel_holders (device_id, node, channel, since) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (device_id) DO UPDATE SET node = excluded.node, channel = excluded.channel, "
      "since = excluded.since");
  if (!s) return base::fail(s.error());
  s->Bind(1, device_id).Bind(2, h.node).Bind(3, static_cast<std::int64_t>(h.channel)).Bind(4, now);
  if (auto r = s->Run(); !r) return base::fail(r.error());
  if (auto r = tx->Commit(); !r) return base::fail(r.error());
  return replaced;
}

// Matching node and channel protects a newer connection: if device 42 is already held as channel
// 8, releasing channel 7 finds no row and changes nothing.
base::Result<void> ClusterStore::Release(std::int64_t device_id, const Holder& h) {
  return run("DELETE FROM channel_holders WHERE device_id = ? AND node = ? AND channel = ?",
             [&](Statement& s) {
               s.Bind(1, device_id).Bind(2, h.node).Bind(3, static_cast<std::int64_t>(h.channel));
             });
}

// Empty both when nobody holds the device and when the holder's last stamp is older than
// alive_since; in the second case the row itself stays in the table.
base::Result<std::optional<ClusterStore::Holder>> ClusterStore::HolderOf(std::int64_t device_id,
                                                                         std::int64_t alive_since) {
  auto db = store_.Connection();
  if (!db) return base::fail(db.error());
  auto s = (*db)->Prepare(
      "SELECT h.node, h.channel FROM channel_holders h JOIN nodes n ON n.node = h.node "
      "WHERE h.device_id = ? AND n.seen_at >= ?");
  if (!s) return base::fail(s.error());
  s->Bind(1, device_id).Bind(2, alive_since);
  auto row = s->Step();
  if (!row) return base::fail(row.error());
  if (!*row) return std::optional<Holder>();
  return std::optional<Holder>(Holder{s->Text(0), static_cast<std::uint64_t>(s->Int(1))});
}

base::Result<void> ClusterStore::NodeStarted(const std::string& node, const std::string& name,
                                             std::int64_t now) {
  // Old rows go before the fresh stamp is written, which would otherwise make HolderOf report them
  // as live again.
  if (auto r = run("DELETE FROM channel_holders WHERE node = ?", [&](Statement& s) { s.Bind(1, node); }); !r)
    return r;
  return run(
      "INSERT INTO nodes (node, name, seen_at) VALUES (?, ?, ?) "
      "ON CONFLICT (node) DO UPDATE SET name = excluded.name, seen_at = excluded.seen_at",
      [&](Statement& s) { s.Bind(1, node).Bind(2, name).Bind(3, now); });
}

// Only updates: a node without a row gets none from this, as NodeStarted is what inserts it.
base::Result<void> ClusterStore::NodeSeen(const std::string& node, std::int64_t now) {
  return run("UPDATE nodes SET seen_at = ? WHERE node = ?",
             [&](Statement& s) { s.Bind(1, now).Bind(2, node); });
}

base::Result<void> ClusterStore::NodeStopped(const std::string& node) {
  if (auto r = run("DELETE FROM channel_holders WHERE node = ?", [&](Statement& s) { s.Bind(1, node); }); !r)
    return r;
  return run("DELETE FROM nodes WHERE node = ?", [&](Statement& s) { s.Bind(1, node); });
}

// As a function, pg_notify can take the channel and payload as bound parameters, which the NOTIFY
// statement cannot.
base::Result<void> ClusterStore::Notify(const std::string& channel, const std::string& payload) {
  return run("SELECT pg_notify(?, ?)", [&](Statement& s) { s.Bind(1, channel).Bind(2, payload); });
}

}  // namespace orbivane::server
