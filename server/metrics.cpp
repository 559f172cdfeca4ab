/*
 * Counts resolve times and refusals, and writes them with the relay's byte count and the caller's
 * gauges as one text page. The byte and resolve counters are relaxed atomics, so counting there
 * takes no lock; refusals live in a map behind mu_. A resolve goes into a single bucket, and
 * Render adds the buckets up into the running totals that the page shows.
 */
#include "server/metrics.hpp"

#include <fmt/core.h>

namespace orbivane::server {

namespace {

// A label value as the text format wants it.
std::string labelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

void Metrics::Refused(int status, std::string_view code) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(status, std::string(code));
  // A pair already in the map keeps its own entry even at the limit. Once 64 are there, a new one
  // goes under its status and "other", so the map can still grow by one entry per status.
  if (!refusals_.contains(key) && refusals_.size() >= kMaxRefusalLabels) key.second = "other";
  ++refusals_[key];
}

void Metrics::Resolved(base::Duration took) {
  const double s = std::chrono::duration<double>(took).count();
  // A time equal to a bound belongs to that bound's bucket. 70 ms passes 0.005 to 0.05 and stops
  // at index 4 (0.1); anything above 10 s ends at 11, the extra slot for +Inf.
  std::size_t i = 0;
  while (i < kResolveBuckets.size() && s > kResolveBuckets[i]) ++i;
  resolve_buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative time would wrap to a huge unsigned number, so it adds zero.
  resolve_sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                            std::memory_order_relaxed);
}

std::string Metrics::Render(const Gauges& now) const {
  std::string out;
  family(out, "orbivane_online_devices", "gauge", "Devices with an open control channel.");
  out += fmt::format("orbivane_online_devices {}\n", now.online_devices);

  family(out, "orbivane_relay_sessions", "gauge", "Relay sessions by state: waiting for a side, or paired.");
  out += fmt::format("orbivane_relay_sessions{{state=\"pending\"}} {}\n", now.relay_pending);
  out += fmt::format("orbivane_relay_sessions{{state=\"active\"}} {}\n", now.relay_active);

  family(out, "orbivane_relayed_bytes_total", "counter", "Message bytes the relay handed on.");
  out += fmt::format("orbivane_relayed_bytes_total {}\n", relayed_bytes_.load(std::memory_order_relaxed));

  // The sum is read before the buckets: a scrape never shows more time than counts.
  family(out, "orbivane_resolve_duration_seconds", "histogram", "Time to answer a resolve request.");
  const double sum = static_cast<double>(resolve_sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < resolve_buckets_.size(); ++i) {
    cumulative += resolve_buckets_[i].load(std::memory_order_relaxed);
    const std::string le = i < kResolveBuckets.size() ? fmt::format("{}", kResolveBuckets[i]) : "+Inf";
    out += fmt::format("orbivane_resolve_duration_seconds_bucket{{le=\"{}\"}} {}\n", le, cumulative);
  }
  out += fmt::format("orbivane_resolve_duration_seconds_sum {}\n", sum);
  // Taken from the running total, not from a counter of its own, so it equals the +Inf bucket even
  // while other threads count.
  out += fmt::format("orbivane_resolve_duration_seconds_count {}\n", cumulative);

  family(out, "orbivane_refusals_total", "counter", "Requests and upgrades refused, by status and code.");
  std::lock_guard lock(mu_);
  for (const auto& [key, n] : refusals_) {
    out += fmt::format("orbivane_refusals_total{{status=\"{}\",code=\"{}\"}} {}\n", key.first,
                       labelValue(key.second), n);
  }
  return out;
}

}  // namespace orbivane::server
