// A loopback WebSocket/HTTP server for the link tests: plain or TLS, one thread per
// connection, and a handler per test that plays the server's side.
#pragma once

#include "link/conn.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::link::testing {

struct Request {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

// The server's side of one connection, used from its handler's thread only.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual const Request& request() const = 0;
  // Answers with plain HTTP instead of upgrading; the connection then ends.
  virtual void refuse(int status, std::string_view body) = 0;
  virtual bool accept() = 0;
  // The next message; nothing once the connection has ended.
  virtual std::optional<Message> read() = 0;
  virtual bool write(const Message& msg) = 0;
  virtual bool ping(std::string_view payload) = 0;
  // Sends a close frame and waits for the client's answer.
  virtual void close(int code, std::string_view reason) = 0;
  // Bytes below the WebSocket framing.
  virtual bool writeRaw(std::string_view bytes) = 0;
  // Blocks until the client has gone (without upgrading).
  virtual void waitForClose() = 0;
  // Control frames seen while reading, as "ping:<payload>" and "pong:<payload>".
  virtual const std::vector<std::string>& controls() const = 0;
};

// A certificate (PEM) for a given subjectAltName ("IP:127.0.0.1", "DNS:x.test"),
// signed by its own key, made fresh for each run.
struct TlsMaterial {
  std::string cert_pem;
  std::string key_pem;
};
TlsMaterial selfSigned(const std::string& subject_alt_name);

class TestServer {
 public:
  using Handler = std::function<void(Peer&)>;
  explicit TestServer(Handler handler);
  TestServer(Handler handler, const TlsMaterial& tls);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https for TLS): the form of the configured server address.
  std::string base() const;
  // "ws://127.0.0.1:PORT" + path (wss for TLS).
  std::string url(std::string_view path = "/") const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Accepts (echoes) every message back with its kind until the client leaves.
void echo(Peer& peer);

// Listens on a loopback port but never accepts or answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on (just released by this process).
std::uint16_t closedPort();

}  // namespace orbivane::link::testing
