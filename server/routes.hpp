// What the server answers: the REST endpoints, and the checks that decide whether
// a WebSocket upgrade is accepted. Knows nothing of sockets; runs on worker threads.
#pragma once

#include "base/clock.hpp"
#include "server/accounts.hpp"
#include "server/config.hpp"
#include "server/control_hub.hpp"
#include "server/log.hpp"
#include "server/metrics.hpp"
#include "server/ratelimit.hpp"
#include "server/relay_hub.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace orbivane::server {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to "?"
  std::string query;   // after "?", still escaped
  std::string authorization;
  std::string body;
  std::string remote_ip;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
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
  Routes(const Config& config, Accounts& accounts, ControlHub& control, RelayHub& relay, RateLimiter& limiter,
         Log& log, base::Clock& clock, Metrics& metrics)
      : config_(config),
        accounts_(accounts),
        control_(control),
        relay_(relay),
        limiter_(limiter),
        log_(log),
        clock_(clock),
        metrics_(metrics) {}

  HttpReply Handle(const HttpRequest& req);

  // /api/v1/ws/agent: the device behind the device token, or the refusal to send.
  std::variant<AgentGrant, HttpReply> AuthorizeAgent(const HttpRequest& req);
  // /api/v1/ws/relay: the claimed side of a session, or the refusal to send.
  std::variant<RelayGrant, HttpReply> AuthorizeRelay(const HttpRequest& req);

  // An error answer: the refusal's status and code, or 500 for anything else.
  HttpReply ErrorReply(const base::Error& err, const HttpRequest& req);

 private:
  base::Result<HttpReply> dispatch(const HttpRequest& req);
  base::Result<HttpReply> resolve(const HttpRequest& req);
  std::int64_t now() const;

  const Config& config_;
  Accounts& accounts_;
  ControlHub& control_;
  RelayHub& relay_;
  RateLimiter& limiter_;
  Log& log_;
  base::Clock& clock_;
  Metrics& metrics_;
};

// Percent-decoded value of key in a query string ("" when absent).
std::string QueryValue(std::string_view query, std::string_view key);
// Unix seconds as "2006-01-02T15:04:05Z".
std::string Rfc3339(std::int64_t unix_seconds);

}  // namespace orbivane::server
