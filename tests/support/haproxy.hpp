// HAProxy in front of several test servers, as deploy/haproxy.cfg sets it up: the
// relay path hashed by session_id (consistent hashing), everything else round
// robin, every server health-checked on /healthz. It listens on a free loopback
// port; its admin socket sets servers' states, so a test decides where new
// connections go.
#pragma once

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace orbivane::testing {

class HaproxyProcess {
 public:
  struct Backend {
    std::string name;  // a, b, ...
    int port = 0;      // on 127.0.0.1
  };
  // Starts haproxy and waits (bounded) until /healthz answers through it; throws
  // with its output otherwise.
  explicit HaproxyProcess(const std::vector<Backend>& servers);
  ~HaproxyProcess();
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The two backends: "api" (round robin) and "relay" (by session_id).
  // state: "ready", "drain" (keeps its connections, takes no new ones) or "maint".
  void set_state(const std::string& backend, const std::string& server, const std::string& state);
  // One command on the admin socket; its answer.
  std::string command(const std::string& line);

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

// A loopback TCP port that was free a moment ago.
int free_loopback_port();

}  // namespace orbivane::testing
