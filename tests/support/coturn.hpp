// A private TURN server for a test: Debian's coturn with long-term credentials and
// fingerprints, no configuration file, no TLS/DTLS and no CLI, its log read from its
// standard output. It runs on loopback or, through a command prefix such as
// {"/usr/sbin/ip", "netns", "exec", "ns1"}, inside a network namespace of the test.
#pragma once

#include "tests/support/env.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbivane::testing {

class ChildProcess;

class CoturnServer {
 public:
  struct Options {
    std::string listen_ip = "127.0.0.1";
    // 0: a free port on listen_ip; with a prefix (a namespace of the test's own, where
    // every port is free) the standard 3478.
    std::uint16_t port = 0;
    std::string relay_ip = "127.0.0.1";  // empty: coturn picks the relay address itself
    std::string realm = "orbivane.test";
    std::string user = "orbivane";
    std::string password = "orbivane-secret";
    // coturn refuses loopback peers unless told otherwise.
    bool allow_loopback_peers = true;
    std::vector<std::string> extra_args = {};  // e.g. {"--stale-nonce=2"}
    // Runs coturn through this command (its first word a path), which must exec it
    // rather than fork: ip netns exec, nsenter.
    std::vector<std::string> prefix = {};
    std::chrono::milliseconds ready_limit = std::chrono::seconds(15);
  };

  // Starts coturn and waits (bounded) until its UDP listener is open; throws
  // std::runtime_error with coturn's output when it does not come up.
  CoturnServer();
  explicit CoturnServer(Options options);
  ~CoturnServer();
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;

  const Options& options() const { return options_; }
  std::uint16_t port() const { return port_; }
  // "listen_ip:port"
  std::string address() const;

  // Everything coturn logged so far.
  std::string log() const;
  // Waits until the log holds text (at least `times` times: true), coturn ends or the
  // limit passes.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1) const;

  // Ends coturn now (the destructor does otherwise); harmless when repeated.
  void stop();

 private:
  void drain();

  Options options_;
  std::uint16_t port_ = 0;
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;  // used by the drain thread only, once started
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string log_;
  bool ended_ = false;
  bool stopping_ = false;
  std::thread drainer_;
};

}  // namespace orbivane::testing
