// The peer under test of peer_test.cpp and peer_coturn_test.cpp: its signals and its log
// collected, its key shared with the test's other side.
#pragma once

#include "base/encoding.hpp"
#include "net/socket.hpp"
#include "p2p/peer.hpp"

#include "tests/support/log_lines.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orbivane::p2p::peertest {

inline const std::string kKeyBytes(32, 'k');
inline const std::string kKey = base::base64_encode(kKeyBytes);
inline constexpr std::uint32_t kLoopback = 0x7F000001;

inline base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }

struct Fixture {
  explicit Fixture(base::Duration window = {}, const std::function<void(Config&)>& tweak = {}) {
    Config cfg{.Key = kKey,
               .Role = "host",
               .SendSignal =
                   [this](std::span<const std::uint8_t> s) {
                     std::lock_guard lock(mu);
                     signals.emplace_back(s.begin(), s.end());
                     return base::Result<void>{};
                   },
               .Log = [this](const std::string& l) { log.add(l); },
               .Timeout = window};
    if (tweak) tweak(cfg);
    peer = NewPeer(std::move(cfg)).value();
    EXPECT_TRUE(peer->Start());
  }
  std::vector<std::string> signalTexts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& b : signals) out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    return out;
  }
  net::Addr4 local() const {
    // The peer listens on every interface; its loopback address is where the test sends.
    for (const auto& c : peer->Candidates())
      if (c.starts_with("127.0.0.1:")) return *net::ParseAddr4(c);
    return {};
  }
  void offer(const std::string& json) {
    peer->OnSignal(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  }

  testing::Lines log;
  std::mutex mu;
  std::vector<base::Bytes> signals;
  std::unique_ptr<Peer> peer;
};

}  // namespace orbivane::p2p::peertest
