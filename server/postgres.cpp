/*
 * Runs the server's SQL over one libpq connection. Connecting applies the session settings in
 * setUp and passes the connection to PgDatabase, whose Prepare hands out PgStatement objects that
 * borrow it. Binding stores values; the first Step sends them and keeps the complete result, which
 * later steps and column reads walk through. Step and Exec go through execute, which may reconnect
 * once, and through failure, which turns a libpq result into an error. A statement writes its row
 * count into its database's counter, so it must not outlive that database.
 */
#include "server/postgres.hpp"

#include "server/pg_text.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <optional>

namespace orbivane::server {

namespace {

// Type ids from PostgreSQL's catalog (pg_type.dat); fixed since forever.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultClear>;

// libpq ends its messages with a newline, which would break up the one-line error they are put
// into. Null gives an empty string.
std::string trimmed(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The error of a failed command, or nothing when it succeeded. Only the primary
// message: the detail line may quote the values (an e-mail, a hash).
std::optional<base::Error> failure(PGconn* conn, const PGresult* res, std::string_view op) {
  // libpq returns a null result when it could not send the command or ran out of memory; that
  // counts as a fatal error.
  const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return std::nullopt;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // Errors raised by libpq itself, such as a lost connection, have no primary field, so the
  // connection's own message stands in.
  base::Error err =
      base::errorf("postgres {}: {}", op, primary ? trimmed(primary) : trimmed(PQerrorMessage(conn)));
  // An SQLSTATE has five characters and the first two are its class: 23505, a duplicate key, gets
  // ErrConstraint, so callers can tell it from other failures.
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // Class 23: integrity constraint violation.
  if (state && std::string_view(state).starts_with("23")) return err.with_id(ErrConstraint);
  return err;
}

// libpq gives the count as text: "3" after an UPDATE of three rows, and an empty string after
// commands without a count, which leaves v at 0. A SELECT reports its number of rows here too.
int changedRows(const PGresult* res) {
  const char* n = PQcmdTuples(const_cast<PGresult*>(res));
  int v = 0;
  if (n) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

// Declared ahead because execute has to restore the session settings after a reconnect.
base::Result<void> setUp(PGconn* conn);

// Runs op; when the connection turns out to have died while idle (the server
// restarted since its last use), reconnects and runs it once more: the statement
// never reached a server then. Inside a
// transaction a lost connection stays an error: the transaction is gone with it.
template <class Op>
PgResult execute(PGconn* conn, Op op) {
  // Must be read before op runs: once the connection is lost, libpq reports PQTRANS_UNKNOWN. A
  // connection already known to be bad is therefore not retried here; Refresh reopens it.
  const bool idle = PQtransactionStatus(conn) == PQTRANS_IDLE;
  PgResult res(op());
  // Whatever the server refuses carries an SQLSTATE; a lost connection does not.
  const bool lost = !res || (PQresultStatus(res.get()) == PGRES_FATAL_ERROR &&
                             PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) == nullptr);
  if (!idle || !lost) return res;
  // A reset opens a new session without the earlier SET values, so op runs again only after setUp
  // succeeds; otherwise the first failure is returned.
  PQreset(conn);
  if (PQstatus(conn) != CONNECTION_OK || !setUp(conn)) return res;
  return PgResult(op());
}

// One statement with its parameters in parallel vectors, where entry i belongs to parameter i + 1.
// The result is kept after the first Step, so a later bind does not change the rows being read.
class PgStatement final : public detail::StatementBackend {
 public:
  PgStatement(PGconn* conn, int* changes, NumberedSql sql)
      : conn_(conn),
        changes_(changes),
        sql_(std::move(sql)),
        values_(static_cast<std::size_t>(sql_.params)),
        bound_(static_cast<std::size_t>(sql_.params), false),
        types_(static_cast<std::size_t>(sql_.params), 0),
        formats_(static_cast<std::size_t>(sql_.params), 0) {}

  void BindInt(int index, std::int64_t value) override {
    if (slot(index)) set(index, std::to_string(value), kInt8Oid, 0);
  }
  void BindText(int index, std::string_view value) override {
    if (!slot(index)) return;
    // Text parameters reach libpq as C strings that end at the first NUL, so "ab\0cd" would be
    // stored as "ab". The error waits for Step because binding returns nothing.
    if (value.find('\0') != std::string_view::npos) {
      bind_error_ = base::errorf("postgres bind: text for parameter {} holds a NUL byte", index);
      return;
    }
    set(index, std::string(value), kTextOid, 0);
  }
  void BindBlob(int index, std::span<const std::uint8_t> value) override {
    // Format 1 sends raw bytes with an explicit length, so zero bytes survive; the string is just
    // a byte container.
    if (slot(index)) set(index, std::string(value.begin(), value.end()), kByteaOid, 1);
  }

  // True while there is a current row. With two rows row_ goes -1, 0, 1, 2 and the calls return
  // true, true, false, then false again.
  base::Result<bool> Step() override {
    if (bind_error_) return base::fail(*bind_error_);
    if (!res_) {
      // These pointers refer to values_, which does not change while execute runs, so a second
      // attempt sends the same data.
      std::vector<const char*> values(values_.size());
      std::vector<int> lengths(values_.size());
      for (std::size_t i = 0; i < values_.size(); ++i) {
        // An unbound parameter is NULL, as in SQLite.
        values[i] = bound_[i] ? values_[i].data() : nullptr;
        lengths[i] = static_cast<int>(values_[i].size());
      }
      res_ = execute(conn_, [&] {
        // The last 0 asks for results as text, which is why Int parses digits and Blob decodes
        // hex.
        return PQexecParams(conn_, sql_.text.c_str(), sql_.params, types_.data(), values.data(),
                            lengths.data(), formats_.data(), 0);
      });
      if (auto err = failure(conn_, res_.get(), "step")) {
        bind_error_ = *err;  // stepping again repeats the failure
        return base::fail(*err);
      }
      *changes_ = changedRows(res_.get());
      row_ = -1;
    }
    // Stops at the row count, a position that the column reads treat as having no row.
    if (row_ < PQntuples(res_.get())) ++row_;
    return row_ < PQntuples(res_.get());
  }

  // Gives 0 for NULL, for a missing row or column and for text that does not start with a number.
  // Booleans arrive as "t" or "f" and need their own case.
  std::int64_t Int(int column) const override {
    if (null(column)) return 0;
    const char* v = PQgetvalue(res_.get(), row_, column);
    const int n = PQgetlength(res_.get(), row_, column);
    if (PQftype(res_.get(), column) == kBoolOid) return v[0] == 't' ? 1 : 0;
    std::int64_t out = 0;
    std::from_chars(v, v + n, out);
    return out;
  }

  std::string Text(int column) const override {
    if (null(column)) return {};
    // A bytea holding "Hi" arrives as "\x4869"; decoding it gives back the two stored bytes.
    if (PQftype(res_.get(), column) == kByteaOid) {
      const auto b = Blob(column);
      return std::string(b.begin(), b.end());
    }
    return std::string(PQgetvalue(res_.get(), row_, column),
                       static_cast<std::size_t>(PQgetlength(res_.get(), row_, column)));
  }

  std::vector<std::uint8_t> Blob(int column) const override {
    if (null(column)) return {};
    const std::string_view v(PQgetvalue(res_.get(), row_, column),
                             static_cast<std::size_t>(PQgetlength(res_.get(), row_, column)));
    if (PQftype(res_.get(), column) != kByteaOid) return std::vector<std::uint8_t>(v.begin(), v.end());
    auto bytes = DecodeBytea(v);
    // Text that cannot be decoded gives an empty vector, the same as NULL.
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>();
  }

 private:
  // Parameters count from 1. The first bad index is remembered and reported by Step.
  bool slot(int index) {
    if (index >= 1 && index <= sql_.params) return true;
    if (!bind_error_)
      bind_error_ = base::errorf("postgres bind: parameter {} of a statement with {}", index, sql_.params);
    return false;
  }
  // Call only after slot has accepted the index; the vectors are not range-checked here.
  void set(int index, std::string value, Oid type, int format) {
    const auto i = static_cast<std::size_t>(index - 1);
    values_[i] = std::move(value);
    types_[i] = type;
    formats_[i] = format;
    bound_[i] = true;
  }
  // Checks the result, row and column before asking libpq about the cell, so out-of-range reads
  // count as NULL.
  bool null(int column) const {
    return !res_ || row_ < 0 || row_ >= PQntuples(res_.get()) || column < 0 ||
           column >= PQnfields(res_.get()) || PQgetisnull(res_.get(), row_, column);
  }

  PGconn* conn_;
  int* changes_;
  // Must stay declared before the vectors: members are initialised in declaration order and the
  // sizes come from sql_.params.
  const NumberedSql sql_;
  std::vector<std::string> values_;
  // Tells an empty value, sent as such, from one that was never bound, sent as NULL.
  std::vector<bool> bound_;
  std::vector<Oid> types_;
  std::vector<int> formats_;
  std::optional<base::Error> bind_error_;
  PgResult res_;
  int row_ = -1;
};

class PgDatabase final : public detail::DatabaseBackend {
 public:
  explicit PgDatabase(PgConn conn) : conn_(std::move(conn)) {}

  Dialect dialect() const override { return Dialect::kPostgres; }

  // Does not contact the server, so a mistake in the SQL shows up at the first Step.
  base::Result<std::unique_ptr<detail::StatementBackend>> Prepare(std::string_view sql) override {
    return std::make_unique<PgStatement>(conn_.get(), &changes_, NumberPlaceholders(sql));
  }

  // PQexec accepts several statements in one string and returns the last result, so changes_ then
  // describes the last one.
  base::Result<void> Exec(const char* sql) override {
    PgResult res = execute(conn_.get(), [&] { return PQexec(conn_.get(), sql); });
    if (auto err = failure(conn_.get(), res.get(), "exec")) return base::fail(*err);
    changes_ = changedRows(res.get());
    return {};
  }

  // lastval() is the value this session last drew from a sequence, and an error if it drew none.
  // Ask right after the insert: another insert that draws one replaces it.
  base::Result<std::int64_t> LastInsertId() override {
    PgResult res(PQexec(conn_.get(), "SELECT lastval()"));
    if (auto err = failure(conn_.get(), res.get(), "lastval")) return base::fail(*err);
    std::int64_t id = 0;
    const char* v = PQgetvalue(res.get(), 0, 0);
    std::from_chars(v, v + PQgetlength(res.get(), 0, 0), id);
    return id;
  }

  int Changes() const override { return changes_; }
  const char* BeginSql() const override { return "BEGIN"; }

  void Refresh() override {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      PQreset(conn_.get());
      if (PQstatus(conn_.get()) == CONNECTION_OK) (void)setUp(conn_.get());
      return;
    }
    // A caller that lost its transaction half-way leaves nothing open for the next.
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) PQclear(PQexec(conn_.get(), "ROLLBACK"));
  }

  std::string Describe() const override {
    const char* host = PQhost(conn_.get());
    return fmt::format("postgres database {} on {} port {}", PQdb(conn_.get()), host ? host : "",
                       PQport(conn_.get()));
  }

 private:
  PgConn conn_;
  int changes_ = 0;
};

// Has to run on each new session. DecodeBytea reads the hex form, so bytea_output must not be left
// to the server's configuration.
base::Result<void> setUp(PGconn* conn) {
  // Notices (a warning before an immediate shutdown) would go to standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  PgResult res(PQexec(
      conn, "SET client_encoding = 'UTF8'; SET bytea_output = 'hex'; SET client_min_messages = 'warning'"));
  if (auto err = failure(conn, res.get(), "set up")) return base::fail(*err);
  return {};
}

}  // namespace

void PgConnClose::operator()(pg_conn* c) const { PQfinish(c); }

base::Result<PgConn> ConnectPostgres(const std::string& uri) {
  // Later values win, so the URI's own settings override these defaults.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "orbivane-server", uri.c_str(), nullptr};
  // The final 1 makes libpq expand the URI under dbname into single settings. A failed attempt
  // still returns an object, which holds the message and is freed by PgConn.
  PgConn conn(PQconnectdbParams(keys, values, 1));
  if (!conn) return base::fail("postgres: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return base::fail(base::errorf("postgres connect: {}", trimmed(PQerrorMessage(conn.get()))));
  if (auto r = setUp(conn.get()); !r) return base::fail(r.error());
  return conn;
}

base::Result<Database> OpenPostgres(const std::string& uri) {
  auto conn = ConnectPostgres(uri);
  if (!conn) return base::fail(conn.error());
  return Database(std::make_unique<PgDatabase>(std::move(*conn)));
}

}  // namespace orbivane::server
