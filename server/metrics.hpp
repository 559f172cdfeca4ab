// The server's counters for /metrics, written out in the Prometheus text format
// (version 0.0.4). One instance is owned by the app and handed to the parts that
// count; every call is safe from any thread.
#pragma once

#include "base/clock.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orbivane::server {

class Metrics {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
  // Upper bounds of the resolve latency buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 11> kResolveBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5,   1,    2.5,   5,    10};
  // Distinct refusal labels kept; further ones are counted under code "other".
  static constexpr std::size_t kMaxRefusalLabels = 64;

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Payload bytes handed on by the relay.
  void Relayed(std::size_t bytes) { relayed_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // A request or upgrade answered with an error status and its code.
  void Refused(int status, std::string_view code);
  // One resolve request, whatever its outcome.
  void Resolved(base::Duration took);

  // What is read from the hubs when the page is written.
  struct Gauges {
    std::size_t online_devices = 0;
    std::size_t relay_pending = 0;
    std::size_t relay_active = 0;
  };
  std::string Render(const Gauges& now) const;

 private:
  std::atomic<std::uint64_t> relayed_bytes_{0};
  std::array<std::atomic<std::uint64_t>, kResolveBuckets.size() + 1> resolve_buckets_{};  // not cumulative
  std::atomic<std::uint64_t> resolve_sum_ns_{0};
  mutable std::mutex mu_;
  std::map<std::pair<int, std::string>, std::uint64_t> refusals_;
};

}  // namespace orbivane::server
