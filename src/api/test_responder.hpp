// A tiny HTTP server on 127.0.0.1 for the client's tests: it answers each request
// with what the test's handler scripts, byte for byte, and remembers what it was sent.
// One connection at a time, one request per connection. Plain HTTP on every system;
// the TLS server below is Linux's only (test_responder_tls.cpp, OpenSSL).
#pragma once

#include "tests/support/env.hpp"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbivane::api::testing {

// Loopback requests must not wander off to a proxy of the developer's environment.
inline void UnsetProxyVariables(orbivane::testing::ScopedEnv& env) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    env.unset(name);
  }
}

struct SeenRequest {
  std::string Method;
  std::string Target;  // as on the request line: a path, or a whole URL for a proxy
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;

  // The first header called name (letter case ignored); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  std::string Raw;    // written back as it is
  bool Hang = false;  // then hold the connection open until the client leaves
};

// A whole answer: status line, Content-Length, Connection: close, the extra header
// lines ("Name: value\r\n" each), the body.
Reply Answer(int status, std::string_view body, std::string_view extra_headers = "");

class Responder {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit Responder(Handler handler);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  std::vector<SeenRequest> requests() const;
  // Waits (at most 10 s) until n requests have arrived; for tests that act while an
  // answer is held back.
  bool await_requests(std::size_t n) const;

 private:
  struct State;
  Handler handler_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::unique_ptr<State> state_;  // last: its thread stops before the rest goes
};

// A TLS server on 127.0.0.1 with a fresh self-signed certificate for 127.0.0.1 that
// nobody trusts. It counts the handshakes that completed and then closes.
class UntrustedTLSServer {
 public:
  UntrustedTLSServer();
  ~UntrustedTLSServer();
  UntrustedTLSServer(const UntrustedTLSServer&) = delete;
  UntrustedTLSServer& operator=(const UntrustedTLSServer&) = delete;

  std::string url() const;  // "https://127.0.0.1:PORT"
  int handshakes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orbivane::api::testing
