// The reference server for a test: started on a free loopback port with a
// throw-away database, stopped in the destructor. Plus small blocking clients (HTTP
// and WebSocket, every call bounded by a time limit) and helpers that walk the REST
// flow a test needs: user, login, bound device, device token, connection password,
// resolve.
//
// Accounts are added with the `user add` command on the same database while the
// server runs (SQLite in WAL mode allows that), so extra flags that replace -db
// (such as ":memory:") leave add_user() without effect on the running server.
// With ORBIVANE_TEST_PG set (see postgres.hpp) the database is a fresh PostgreSQL
// one instead of a file.
//
// Helpers throw std::runtime_error with the server's answer when something fails,
// which fails the calling test with that text.
#pragma once

#include "base/json.hpp"
#include "tests/support/env.hpp"
#include "tests/support/postgres.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::testing {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::string content_type;
  std::string retry_after;  // the Retry-After header, "" when absent
  std::string body;
  // The body parsed as JSON; throws when it is not JSON.
  base::json::Value json() const;
};

// One HTTP/1.1 request to 127.0.0.1:port, sent from the loopback address `from`.
// A non-empty token goes out as "Authorization: Bearer <token>"; every request
// carries Content-Type application/json. Throws when no answer arrives within the
// limit. headers: more fields, sent as given.
HttpResponse http_request(int port, std::string_view method, std::string_view target,
                          std::string_view token = "", std::string_view body = "",
                          std::chrono::milliseconds limit = 15s, const std::string& from = "127.0.0.1",
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

// A blocking WebSocket client with its own network thread. One read and one write
// may run at the same time from two threads; each call waits at most its limit (a
// call that runs out of time closes the connection).
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Dials ws://127.0.0.1:port + target with "Authorization: Bearer <token>" (sent
  // also when the token is empty). Returns 101 when the upgrade succeeded, the HTTP
  // status of a refused upgrade, or 0 when no answer came.
  int connect(int port, const std::string& target, const std::string& token,
              std::chrono::milliseconds limit = 15s);

  enum class Got { kMessage, kClosed, kTimeout, kError };
  struct Read {
    Got got = Got::kError;
    std::string_view data;  // valid until the next read
    bool text = false;
    int close_code = 0;  // with kClosed: the code the server sent
    std::string error;
  };
  Read read(std::chrono::milliseconds limit = 15s);

  // False when the write failed or ran out of time.
  bool write(std::string_view data, bool binary = true, std::chrono::milliseconds limit = 15s);
  bool pong(std::string_view payload, std::chrono::milliseconds limit = 5s);
  // Sends a close frame and waits for the server's.
  void close(std::chrono::milliseconds limit = 5s);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Targets of the relay endpoint.
std::string relay_host_target(const std::string& session_id);
std::string relay_controller_target(const std::string& session_id, std::int64_t device_id,
                                    const std::string& client_uid);

struct BoundDevice {
  std::int64_t id = 0;
  std::string code;  // the 9-digit device code
  std::string uid;
};

struct TestDevice {
  std::string email;
  std::string access_token;
  std::int64_t id = 0;
  std::string code;
  std::string uid;
  std::string token;     // device token
  std::string password;  // temporary connection password
};

struct ResolvedSession {
  std::string session_id;
  std::string token;  // the controller's relay token
  std::string p2p_key;
  std::int64_t device_id = 0;
  bool agent_notified = false;
  base::json::Value json;  // the whole answer
};

class ServerProcess {
 public:
  // Starts build/orbivane-server with -listen 127.0.0.1:0 -db <temp file>
  // -shutdown-grace 1s and the extra flags, and waits (bounded) for its "listening
  // on" line.
  explicit ServerProcess(std::vector<std::string> extra_flags = {});
  struct Options {
    std::vector<std::string> flags = {};
    // Runs the server through this command (ip netns exec NS), listening on host.
    std::vector<std::string> prefix = {};
    std::string host = "127.0.0.1";
    // Another server's db_target(), for servers that share a database; empty: a fresh one.
    std::string db = {};
  };
  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const;  // "http://HOST:PORT"
  std::string ws_url() const;    // "ws://HOST:PORT"
  // The -db value: the SQLite file or the PostgreSQL URI.
  const std::string& db_target() const { return db_; }
  // What the server wrote to standard error so far.
  std::string log() const;
  // SIGTERM, then SIGKILL when it has not ended within 10 s. The exit code, or -1
  // when it was killed; later calls return the same.
  int stop();
  // Waits up to limit for the server to end by itself (after a signal the test sent
  // it, say): its exit code, or -1 while it still runs.
  int wait_exit(std::chrono::milliseconds limit);

  void add_user(const std::string& email, const std::string& password, bool verified = true) const;
  HttpResponse request(std::string_view method, std::string_view target, std::string_view token = "",
                       std::string_view body = "") const;

  std::string login(const std::string& email, const std::string& password) const;
  BoundDevice bind_device(const std::string& access_token, const std::string& device_uid,
                          const std::string& alias = "test-pc") const;
  std::string issue_device_token(const std::string& access_token, std::int64_t device_id) const;
  std::string create_self_password(const std::string& device_token) const;
  ResolvedSession resolve(const std::string& code, const std::string& password,
                          const std::string& client_uid = "") const;
  // add_user (when the account is new) + login + bind + device token + password.
  TestDevice make_device(const std::string& email = "owner@example.com",
                         const std::string& device_uid = "device-1",
                         const std::string& password = "secret-pass") const;

 private:
  TempDir dir_;
  std::unique_ptr<TestDatabase> pg_;
  std::string db_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int exit_code_ = -1;
  bool stopped_ = false;
};

// The server program, as built next to the tests.
std::filesystem::path orbivane_server_binary();

}  // namespace orbivane::testing
