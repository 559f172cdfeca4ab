// Two peers of one session in two network namespaces of a test network, signalling
// to each other the way the sessions do. Each side's peer is made, started and handed
// its signals on threads inside its own namespace, so every socket it opens lives
// there. Needs root.
#pragma once

#include "base/context.hpp"
#include "p2p/peer.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/netlab.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbivane::testing {

using namespace std::chrono_literals;

// Signalling bytes for one side, handed to its peer on that side's own thread.
class Inbox {
 public:
  void push(base::Bytes b) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(b));
    cv_.notify_all();
  }
  std::optional<base::Bytes> pop(const base::Context& ctx) {
    auto wake = ctx.on_cancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || ctx.done(); });
    if (q_.empty()) return std::nullopt;
    auto b = std::move(q_.front());
    q_.pop_front();
    return b;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> q_;
};

struct Side {
  std::string role;
  Lines log;
  Inbox inbox;
  std::unique_ptr<p2p::Peer> peer;
  std::jthread signals;
};

// One session's two peers: the host in namespace hostNs, the controller in ctrlNs.
class Pair {
 public:
  Pair(const NetLab& lab, std::string_view hostRole, std::string_view ctrlRole, p2p::Config host,
       p2p::Config ctrl)
      : lab_(lab), hostNs_(lab.Ns(hostRole)), ctrlNs_(lab.Ns(ctrlRole)) {
    host_.role = "host";
    ctrl_.role = "controller";
    host.Role = "host";
    host.ListenLAN = true;
    ctrl.Role = "controller";
    make(host_, hostNs_, std::move(host), ctrl_);
    make(ctrl_, ctrlNs_, std::move(ctrl), host_);
  }
  ~Pair() {
    live_.cancel();
    for (Side* s : {&host_, &ctrl_}) {
      if (s->peer) s->peer->Close();
      if (s->signals.joinable()) s->signals.join();
      s->peer.reset();
    }
  }

  // Starts both peers, each in its namespace; the controller first, so that it is
  // ready for the host's offer.
  void start() {
    for (Side* s : {&ctrl_, &host_}) {
      auto r = RunInNetns(s == &host_ ? hostNs_ : ctrlNs_, [s] { return s->peer->Start(); });
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(*r) << s->role << ": " << r->error().text();
    }
  }

  // Closes and drops the controller's peer; how long until all of its threads ended.
  std::chrono::steady_clock::duration closeCtrl() {
    const auto t0 = std::chrono::steady_clock::now();
    ctrl_.peer->Close();
    ctrl_.signals.request_stop();
    ctrl_.inbox.push({});
    if (ctrl_.signals.joinable()) ctrl_.signals.join();
    ctrl_.peer.reset();
    return std::chrono::steady_clock::now() - t0;
  }

  Side& host() { return host_; }
  Side& ctrl() { return ctrl_; }

  // The next frame the controller received over a direct path, within limit.
  std::optional<base::Bytes> received(std::chrono::milliseconds limit) {
    auto ctx = live_.with_timeout(limit);
    return ctrl_.peer->NextFrame(ctx);
  }

 private:
  void make(Side& side, const std::string& ns, p2p::Config cfg, Side& other) {
    cfg.Log = [&side](const std::string& line) { side.log.add(line); };
    cfg.SendSignal = [&other](std::span<const std::uint8_t> s) {
      other.inbox.push(base::Bytes(s.begin(), s.end()));
      return base::Result<void>{};
    };
    auto made = RunInNetns(ns, [&]() -> base::Result<void> {
      auto p = p2p::NewPeer(std::move(cfg));
      if (!p) return base::fail(p.error());
      side.peer = std::move(*p);
      // Born here, so the sockets that OnSignal opens (LAN dials) live here too.
      side.signals = std::jthread([&side, live = live_](std::stop_token stop) {
        while (auto b = side.inbox.pop(live)) {
          if (stop.stop_requested()) return;
          side.peer->OnSignal(*b);
        }
      });
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(*made) << made->error().text();
  }

  const NetLab& lab_;
  std::string hostNs_, ctrlNs_;
  base::Context live_ = base::Context::background().with_cancel();
  Side host_, ctrl_;
};

inline bool waitMode(const p2p::Peer& p, std::string_view mode, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p2p::ModeName(p.Mode()) == mode) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p2p::ModeName(p.Mode()) == mode;
}

}  // namespace orbivane::testing
