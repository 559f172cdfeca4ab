// The realtime channel: WebSocket addresses built from the configured server
// address, dialling with the program's headers, and what a refused upgrade means
// to the user.
#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "link/conn.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbivane::link {

// Maps "https://…" to "wss://…" and "http://…" to "ws://…" (exact, lower-case
// prefixes) and appends path unchanged; any other base is kept as it is.
std::string wsURL(std::string_view base, std::string_view path);

struct DialOptions {
  // Bounds the whole dial: name lookup, connect, TLS and the upgrade.
  base::Duration handshake_timeout = std::chrono::seconds(15);
  // PEM certificates trusted in addition to the system's authorities (for a local
  // test server). Certificate and host-name checks stay on either way. Linux only:
  // on Windows the system's certificate store decides, and a wss:// dial with extra
  // certificates fails before it starts.
  std::string extra_ca_pem;
};

// The server's HTTP answer to an upgrade request it refused.
struct Answer {
  int status = 0;
  std::string body;
};

struct DialResult {
  base::Result<Conn> conn;
  std::optional<Answer> answer;  // set when the server answered without upgrading
};

// Dials a ws:// or wss:// address with "Authorization: Bearer <token>" (also when
// token is empty) and "User-Agent: orbivane-pc/1.0"; never through a proxy, without
// compression. A cancelled ctx ends the dial at once with ctx's error.
DialResult Dial(const base::Context& ctx, std::string_view url, std::string_view token,
                const DialOptions& options = {});

// The error a failed dial is reported with: err itself when there was no HTTP
// answer, otherwise a text for the answer's status.
base::Error describe(const std::optional<Answer>& answer, const base::Error& err);

// The agent's control channel.
base::Result<Conn> Agent(const base::Context& ctx, std::string_view base, std::string_view device_token,
                         const DialOptions& options = {});

// The relay, as the host of a session.
base::Result<Conn> RelayHost(const base::Context& ctx, std::string_view base, std::string_view session_id,
                             std::string_view device_token, const DialOptions& options = {});

// The relay, as the controller of a session (token: the session token).
base::Result<Conn> RelayController(const base::Context& ctx, std::string_view base,
                                   std::string_view session_id, std::string_view token,
                                   std::int64_t device_id, std::string_view client_uid,
                                   const DialOptions& options = {});

}  // namespace orbivane::link
