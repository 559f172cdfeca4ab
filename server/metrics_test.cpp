/*
 * Feeds known events to a Metrics object, renders the page and reads the samples back by name and
 * labels through the test parser. One test compares the samples with the events, before and after
 * counting; the other sends more distinct refusal codes than are kept.
 */
#include "server/metrics.hpp"

#include "tests/support/metrics_page.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

using namespace std::chrono_literals;

std::map<std::string, double> parse(const std::string& page) {
  return orbivane::testing::ParseMetricsPage(page);
}

TEST(Metrics, PageParsesAndShowsWhatWasCounted) {
  Metrics m;
  auto empty = parse(m.Render({}));
  EXPECT_EQ(empty["orbivane_relayed_bytes_total"], 0);
  EXPECT_EQ(empty["orbivane_resolve_duration_seconds_count"], 0);
  EXPECT_EQ(empty["orbivane_resolve_duration_seconds_bucket{le=\"+Inf\"}"], 0);

  m.Relayed(100);
  m.Relayed(23);
  // The three times fall into the first bucket, the one up to 0.1 s and the one past the last
  // bound. Cumulated, the page shows 1 up to 0.05, 2 from 0.1 to 10 and 3 at +Inf, with a sum of
  // 0.003 + 0.07 + 30 seconds.
  m.Resolved(3ms);
  m.Resolved(70ms);
  m.Resolved(30s);
  m.Refused(401, "unauthorized");
  m.Refused(401, "unauthorized");
  m.Refused(429, "rate_limited");
  // A quote and a backslash in the code exercise the label escaping; the name looked up below has
  // both escaped.
  m.Refused(400, "odd\"code\\");
  auto page = parse(m.Render({.online_devices = 2, .relay_pending = 3, .relay_active = 1}));
  EXPECT_EQ(page["orbivane_online_devices"], 2);
  EXPECT_EQ(page["orbivane_relay_sessions{state=\"pending\"}"], 3);
  EXPECT_EQ(page["orbivane_relay_sessions{state=\"active\"}"], 1);
  EXPECT_EQ(page["orbivane_relayed_bytes_total"], 123);
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_bucket{le=\"0.005\"}"], 1);
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_bucket{le=\"0.05\"}"], 1);
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_bucket{le=\"0.1\"}"], 2);
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_bucket{le=\"10\"}"], 2);
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_bucket{le=\"+Inf\"}"], 3);
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_count"], 3);
  EXPECT_NEAR(page["orbivane_resolve_duration_seconds_sum"], 30.073, 1e-6);
  EXPECT_EQ(page["orbivane_refusals_total{status=\"401\",code=\"unauthorized\"}"], 2);
  EXPECT_EQ(page["orbivane_refusals_total{status=\"429\",code=\"rate_limited\"}"], 1);
  EXPECT_EQ(page["orbivane_refusals_total{status=\"400\",code=\"odd\\\"code\\\\\"}"], 1);
}

TEST(Metrics, RefusalLabelsAreBounded) {
  Metrics m;
  // 114 codes arrive: code0 to code63 fill the map, and the remaining 50 share "other".
  for (std::size_t i = 0; i < Metrics::kMaxRefusalLabels + 50; ++i)
    m.Refused(400, "code" + std::to_string(i));
  auto page = parse(m.Render({}));
  std::size_t labels = 0;
  for (const auto& [name, v] : page) labels += name.starts_with("orbivane_refusals_total{");
  // The one extra label is "other" itself, added although the map is full.
  EXPECT_EQ(labels, Metrics::kMaxRefusalLabels + 1);
  EXPECT_EQ(page["orbivane_refusals_total{status=\"400\",code=\"other\"}"], 50);
}

}  // namespace
}  // namespace orbivane::server
