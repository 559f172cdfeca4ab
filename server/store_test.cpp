// The store on whichever backend the run picks (see tests/support/postgres.hpp):
// the same SQL must behave the same on both.
#include "server/store.hpp"
#include "tests/support/env.hpp"
#include "tests/support/postgres.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace orbivane::server {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using testing::TestDatabase;

// A fresh database: an SQLite file, or a PostgreSQL database when the run asks.
class StoreTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not in the order written here, so dir_ and
  // pg_ exist by the time the target is worked out from them.
  StoreTest()
      : pg_(testing::postgres_wanted() ? std::make_unique<TestDatabase>() : nullptr),
        target_(pg_ ? pg_->uri() : (dir_.path() / "store.db").string()) {}

  // Each call opens the same target, so a second store sees what the first one wrote. A failure is
  // recorded and comes back as nullptr, so callers check the pointer first.
  std::unique_ptr<Store> open() {
    auto s = Store::Open(target_);
    if (!s) ADD_FAILURE() << s.error().text();
    return s ? std::move(*s) : nullptr;
  }
  // A connection that does not go through Store::Open, for planting an old schema, counting rows
  // or testing the database layer alone.
  Database raw() {
    auto db = OpenDatabase(target_);
    EXPECT_TRUE(db) << db.error().text();
    return std::move(*db);
  }
  bool postgres() const { return pg_ != nullptr; }

  TempDir dir_;
  std::unique_ptr<TestDatabase> pg_;
  std::string target_;
};

UserRow user(std::string email) {
  UserRow u;
  u.email = std::move(email);
  u.nickname = "n";
  u.password_hash = "h";
  u.verified = true;
  u.plan = "free";
  return u;
}

DeviceRow device(std::int64_t user_id, std::string uid, std::string code) {
  DeviceRow d;
  d.user_id = user_id;
  d.device_uid = std::move(uid);
  d.code = std::move(code);
  d.alias = "pc";
  d.os = "linux";
  return d;
}

TEST_F(StoreTest, UsersByEmailIgnoreCaseAndStayUnique) {
  auto store = open();
  ASSERT_TRUE(store);
  auto ann = store->AddUser(user("Ann@Example.com"), 100);
  ASSERT_TRUE(ann) << ann.error().text();
  auto bob = store->AddUser(user("bob@example.com"), 100);
  ASSERT_TRUE(bob);
  EXPECT_NE(*ann, *bob);
  // All spellings must find the one row, and the email must come back as it was entered, so
  // folding it to lower case on insert would fail here.
  for (const char* email : {"ann@example.com", "ANN@EXAMPLE.COM", "Ann@Example.com"}) {
    auto found = store->UserByEmail(email);
    ASSERT_TRUE(found && *found) << email;
    EXPECT_EQ((*found)->id, *ann);
    EXPECT_EQ((*found)->email, "Ann@Example.com");
  }
  EXPECT_FALSE(store->UserByEmail("ann@example.org").value());
  auto dup = store->AddUser(user("ANN@example.COM"), 100);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::is(dup.error(), ErrConstraint)) << dup.error().text();
}

TEST_F(StoreTest, BytesRoundTripWhole) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t uid = store->AddUser(user("a@example.com"), 1).value();
  const std::int64_t dev = store->AddDevice(device(uid, "u", "123456789")).value();

  Digest hash{};
  // The factor is odd, so all 32 bytes differ, wrapping past 255 from i = 7 on, where 259 becomes
  // 3. Handled as a C string, the value would end at its first byte.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 37);  // 0x00 first
  ASSERT_TRUE(store->AddAccessToken(hash, uid, 500));
  auto tok = store->AccessToken(hash);
  ASSERT_TRUE(tok && *tok);
  EXPECT_EQ((*tok)->hash, hash);
  EXPECT_EQ((*tok)->owner, uid);
  EXPECT_EQ((*tok)->expires_at, 500);

  PasswordRow p;
  p.device_id = dev;
  p.ptype = "random";
  p.salt = {0x00, 0xff, 0x5c, 0x78, 0x00};  // NUL, 0xff and "\x"
  p.hash = {};                              // empty, not NULL
  p.valid_hours = 2;
  // The low 32 bits are all zero, so a 32-bit column or bind could not carry this value.
  p.expires_at = std::int64_t{1} << 40;
  ASSERT_TRUE(store->ReplacePassword(p));
  auto got = store->PasswordOf(dev);
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().text());
  EXPECT_EQ((*got)->salt, p.salt);
  EXPECT_TRUE((*got)->hash.empty());
  EXPECT_EQ((*got)->expires_at, p.expires_at);
}

TEST_F(StoreTest, DeviceTokensKeepTheNewest) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t uid = store->AddUser(user("a@example.com"), 1).value();
  const std::int64_t dev = store->AddDevice(device(uid, "u", "123456789")).value();
  std::vector<Digest> hashes;
  for (int i = 0; i < 7; ++i) {
    Digest h{};
    // Gives 200, 180, down to 80. If ties in time were settled by the highest hash, the token just
    // added would be the one to go, and the lookup below would miss it.
    h[0] = static_cast<std::uint8_t>(200 - i * 20);  // later tokens sort lower
    hashes.push_back(h);
    // All in one second: the newest must stay whatever the order among equals.
    ASSERT_TRUE(store->AddDeviceToken(h, dev, "t", 1000, 5000, 3));
    auto mine = store->DeviceToken(h);
    ASSERT_TRUE(mine && *mine) << i;
  }
  int kept = 0;
  for (const Digest& h : hashes) kept += store->DeviceToken(h).value().has_value() ? 1 : 0;
  EXPECT_EQ(kept, 3);
  // Called with the very second the tokens expire, so a token counts as expired once now equals
  // expires_at.
  ASSERT_TRUE(store->DeleteExpiredTokens(5000));
  EXPECT_FALSE(store->DeviceToken(hashes.back()).value());
}

TEST_F(StoreTest, ConcurrentPasswordReplacementsLeaveOne) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t uid = store->AddUser(user("a@example.com"), 1).value();
  const std::int64_t dev = store->AddDevice(device(uid, "u", "123456789")).value();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads make 80 replacements of one device's password. If removing the old row and
  // adding the new one were not one step, two threads could both remove and then both add.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        PasswordRow p;
        p.device_id = dev;
        p.ptype = "random";
        p.salt = {static_cast<std::uint8_t>(t)};
        p.hash = {static_cast<std::uint8_t>(i)};
        p.expires_at = 1;
        if (!store->ReplacePassword(p)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(store->PasswordOf(dev).value());
  // PasswordOf returns at most one row and would hide a second, so the rows are counted directly.
  // Parameters are numbered from 1, columns from 0.
  Database db = raw();
  auto n = db.Prepare("SELECT COUNT(*) FROM passwords WHERE device_id = ?");
  ASSERT_TRUE(n);
  n->Bind(1, dev);
  ASSERT_TRUE(n->Step().value());
  EXPECT_EQ(n->Int(0), 1);
}

TEST_F(StoreTest, StatementsAndTransactions) {
  Database db = raw();
  ASSERT_TRUE(db.ExecSchema("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT, b BLOB)"));
  auto ins = db.Prepare("INSERT INTO t (n, s, b) VALUES (?, ?, ?)");
  ASSERT_TRUE(ins);
  // The number needs more than 32 bits, the ? inside the text is data and must not be taken for a
  // placeholder, and the empty span has a null data pointer.
  ins->Bind(1, std::int64_t{-(std::int64_t{1} << 62)})
      .Bind(2, "ü '?'")
      .Bind(3, std::span<const std::uint8_t>());
  ASSERT_TRUE(ins->Run());
  EXPECT_EQ(db.LastInsertId().value(), 1);
  EXPECT_EQ(db.Changes(), 1);

  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO t (n) VALUES (7)"));
  }  // rolled back
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO t (n) VALUES (8)"));
    ASSERT_TRUE(tx->Commit());
  }
  auto upd = db.Prepare("UPDATE t SET s = ? WHERE n >= ?");
  ASSERT_TRUE(upd);
  // The rows left hold -2^62 and 8, so one matches. Had the insert of 7 survived its rollback,
  // Changes() would be 2.
  upd->Bind(1, "x").Bind(2, 0);
  ASSERT_TRUE(upd->Run());
  EXPECT_EQ(db.Changes(), 1);

  // n > 0 is an integer in SQLite but a boolean in PostgreSQL, and Int must read both as 0 or 1.
  // The order is spelled out because SQL promises none without it.
  auto sel = db.Prepare("SELECT n, s, b, n > 0 FROM t ORDER BY id");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->Step().value());
  EXPECT_EQ(sel->Int(0), -(std::int64_t{1} << 62));
  EXPECT_EQ(sel->Text(1), "ü '?'");
  EXPECT_TRUE(sel->Blob(2).empty());
  EXPECT_EQ(sel->Int(3), 0);
  ASSERT_TRUE(sel->Step().value());
  EXPECT_EQ(sel->Int(0), 8);
  EXPECT_EQ(sel->Text(2), "");  // NULL
  EXPECT_EQ(sel->Int(3), 1);
  EXPECT_FALSE(sel->Step().value());

  // Mistakes are errors, not crashes.
  auto extra = db.Prepare("SELECT n FROM t WHERE n = ?");
  ASSERT_TRUE(extra);
  extra->Bind(2, 1);
  // The wrong index shows up here as an error result. At the end of the rows, by contrast, the
  // result is good and its value is false.
  EXPECT_FALSE(extra->Step());
  auto notnull = db.Prepare("INSERT INTO t (n) VALUES (?)");
  ASSERT_TRUE(notnull);
  auto r = notnull->Run();  // n unbound: NULL
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrConstraint)) << r.error().text();
  EXPECT_FALSE(db.Exec("SELECT * FROM no_such_table"));
  EXPECT_TRUE(db.Exec("SELECT 1"));  // the connection still works
}

TEST_F(StoreTest, ServersStartingTogetherShareOneSchema) {
  std::vector<std::thread> threads;
  // The database is empty at the start, so several threads may find no schema and set about
  // creating it at the same time; each must still end with an open store.
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (auto st = Store::Open(target_)) {
        ++opened;
      } else {
        ADD_FAILURE() << st.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 4);
}

// PostgreSQL restarted under a running server: the pool's connections are dead,
// and the next calls reconnect instead of failing.
TEST(StorePostgres, ConnectionsComeBackAfterARestart) {
  if (!testing::postgres_wanted()) GTEST_SKIP() << "PostgreSQL only";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path cluster = dir.path() / "pg";
  testing::start_postgres(cluster);
  // libpq takes a host that begins with a slash as the directory of a Unix socket, so the
  // connection does not use TCP.
  const std::string uri = "postgresql:///postgres?host=" + cluster.string() + "&user=postgres";
  auto store = Store::Open(uri, 2);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE((*store)->AddUser(user("a@example.com"), 1));
  testing::restart_postgres(cluster);
  // More calls than the pool has connections, and the first one counts too: no call may fail just
  // because it was the one to find its connection dead.
  for (int i = 0; i < 4; ++i) {
    auto u = (*store)->UserByEmail("a@example.com");
    ASSERT_TRUE(u) << i << ": " << u.error().text();
    EXPECT_TRUE(*u);
  }
  testing::stop_postgres(cluster);
}

// A database made by the first server version (its schema, as it shipped) opens,
// keeps its rows and moves to the current version.
TEST_F(StoreTest, ANewSqliteFileIsTheOwnersAlone) {
  if (postgres()) GTEST_SKIP() << "SQLite files only";
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  const mode_t old = ::umask(022);  // the usual one, which leaves new files world-readable
  auto store = open();
  ::umask(old);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->AddUser(user("a@example.com"), 2));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path p = target_ + suffix;
    if (!fs::exists(p)) continue;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
}

TEST_F(StoreTest, FirstVersionSqliteFileMigrates) {
  if (postgres()) GTEST_SKIP() << "SQLite files only";
  {
    // The block closes this connection before the Store opens the file.
    Database db = raw();
    ASSERT_TRUE(db.Exec(R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  nickname TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL,
  plan TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE devices (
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
INSERT INTO users VALUES (5, 'Old@Example.com', 'old', 'hash', 1, 'free', 1);
INSERT INTO devices VALUES (9, 5, 'uid', '987654321', 'pc', 'linux', '6', 1, 1, 1);
PRAGMA user_version = 1;
)sql"));
  }
  // The first round migrates the old file; the second opens the result, which must still work and
  // hold the same rows. Each round's store is closed before the next.
  for (int round = 0; round < 2; ++round) {
    auto store = open();
    ASSERT_TRUE(store);
    auto u = store->UserByEmail("old@example.COM");
    ASSERT_TRUE(u && *u);
    EXPECT_EQ((*u)->id, 5);
    auto d = store->DeviceByCode("987654321");
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->id, 9);
    // The round is part of the email because the same one twice would be refused as taken.
    EXPECT_TRUE(store->AddUser(user("new" + std::to_string(round) + "@example.com"), 2));
  }
  Database db = raw();
  auto v = db.Prepare("PRAGMA user_version");
  ASSERT_TRUE(v && v->Step().value());
  // A lower bound, so later schema versions do not break the test.
  EXPECT_GE(v->Int(0), 2);
}

}  // namespace
}  // namespace orbivane::server
