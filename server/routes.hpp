// What the server answers: the REST endpoints, and the checks that decide whether
// a WebSocket upgrade is accepted. Knows nothing of sockets; runs on worker threads.
#pragma once

#include "base/clock.hpp"
#include "server/accounts.hpp"
#include "server/admin.hpp"
#include "server/config.hpp"
#include "server/control_hub.hpp"
#include "server/log.hpp"
#include "server/metrics.hpp"
#include "server/ratelimit.hpp"
#include "server/relay_hub.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orbivane::server {

namespace api {
struct LoginRequest;
}

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to "?"
  std::string query;   // after "?", still escaped
  std::string authorization;
  std::string body;
  std::string remote_ip;
  std::string host;  // the Host header
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};  // beyond Content-Type
  std::int64_t retry_after = 0;  // seconds; above 0 sent as Retry-After
};

// A request whose answer hashes a password: `run` makes the answer, on the server's
// bounded hashing pool rather than on the shared workers.
struct Deferred {
  std::function<HttpReply()> run;
};

struct AgentGrant {
  std::int64_t device_id = 0;
  std::string hello;  // the greeting, ready to send
};

struct RelayGrant {
  std::shared_ptr<RelaySession> session;
  Role role = Role::kHost;
};

class Routes {
 public:
  Routes(const Config& config, Accounts& accounts, ControlHub& control, RelayHub& relay,
         AttemptLimits& limits, Log& log, base::Clock& clock, Admin& admin, Metrics& metrics)
      : config_(config),
        accounts_(accounts),
        control_(control),
        relay_(relay),
        limits_(limits),
        log_(log),
        clock_(clock),
        admin_(admin),
        metrics_(metrics) {}

  // The answer, made on the calling thread.
  HttpReply Handle(const HttpRequest& req);
  // The answer, or for logins and registrations the job that makes it; refusals
  // that need no hash (bad body, too many failures) come at once.
  std::variant<HttpReply, Deferred> Route(const HttpRequest& req);
  // What a deferred request gets when the hashing pool is full.
  HttpReply BusyReply() const;

  // /api/v1/ws/agent: the device behind the device token, or the refusal to send.
  std::variant<AgentGrant, HttpReply> AuthorizeAgent(const HttpRequest& req);
  // /api/v1/ws/relay: the claimed side of a session, or the refusal to send.
  std::variant<RelayGrant, HttpReply> AuthorizeRelay(const HttpRequest& req);

  // An error answer: the refusal's status and code, or 500 for anything else.
  HttpReply ErrorReply(const base::Error& err, const HttpRequest& req);

 private:
  base::Result<HttpReply> dispatch(const HttpRequest& req);
  base::Result<HttpReply> resolve(const HttpRequest& req);
  base::Result<HttpReply> unbind(const HttpRequest& req, std::string_view id);
  struct FailureHold;
  // Counts the login as failed for its address and account, or refuses it when
  // they have used up their failures.
  base::Result<std::shared_ptr<FailureHold>> holdLogin(const HttpRequest& req, std::string_view email);
  base::Result<HttpReply> login(const api::LoginRequest& in, FailureHold& hold);
  std::int64_t now() const;

  const Config& config_;
  Accounts& accounts_;
  ControlHub& control_;
  RelayHub& relay_;
  AttemptLimits& limits_;
  Log& log_;
  base::Clock& clock_;
  Admin& admin_;
  Metrics& metrics_;
};

// Percent-decoded value of key in a query string ("" when absent).
std::string QueryValue(std::string_view query, std::string_view key);
// Unix seconds as "2006-01-02T15:04:05Z".
std::string Rfc3339(std::int64_t unix_seconds);

}  // namespace orbivane::server
