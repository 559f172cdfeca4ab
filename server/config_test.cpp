/*
 * Checks the text parsers directly and then the flags through ParseFlags, comparing defaults,
 * accepted spellings and refused input. Error cases are checked for failing, not for their
 * wording, so messages may change freely. Defaults are repeated here as literal values: a new
 * default in Config needs the matching expectation changed.
 */
#include "server/config.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

using namespace std::chrono_literals;

TEST(ServerConfig, Durations) {
  struct Case {
    const char* text;
    // nullopt marks text that must be refused. "3000000h" is well formed, but its nanoseconds
    // exceed a signed 64-bit count, while "2m0.5s" adds a whole and a fractional term to 120,500
    // ms.
    std::optional<base::Duration> want;
  } cases[] = {
      {"30s", 30s},         {"1m", 1min},
      {"250ms", 250ms},     {"1h30m", 90min},
      {"1.5s", 1500ms},     {"0", 0s},
      {"2m0.5s", 120500ms}, {"10us", 10us},
      {"", std::nullopt},   {"10", std::nullopt},
      {"s", std::nullopt},  {"-1s", std::nullopt},
      {"1d", std::nullopt}, {"3000000h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Comparing the two has_value() results covers both directions, a wrongly refused text and a
    // wrongly accepted one, and stops before an empty result is dereferenced.
    ASSERT_EQ(d.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*d, *c.want) << c.text;
    }
  }
}

TEST(ServerConfig, PolicyAndRateLimit) {
  auto p = ParsePolicy("1280x720@15,2000");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->max_width, 1280);
  EXPECT_EQ(p->max_height, 720);
  EXPECT_EQ(p->max_fps, 15);
  EXPECT_EQ(p->max_bitrate_kbps, 2000);
  // In order: no frame rate, no bit rate, a zero width, letters for numbers, separators in the
  // wrong order, and nothing.
  for (const char* bad : {"1280x720", "1280x720@15", "0x720@15,2000", "axb@c,d", "1280@720x15,2000", ""}) {
    EXPECT_FALSE(ParsePolicy(bad)) << bad;
  }

  auto r = ParseRateLimit("5/30s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 5);
  EXPECT_EQ(r->window, 30s);
  auto off = ParseRateLimit("0");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->count, 0);
  // The "5/" case fails in ParseDuration on the empty rest, and "5/0" on the rule that a positive
  // count needs a window longer than zero.
  for (const char* bad : {"5", "5/", "x/1m", "5/0", "-1/1m"}) {
    EXPECT_FALSE(ParseRateLimit(bad)) << bad;
  }
}

TEST(ServerConfig, Features) {
  // One set is reused for the whole test, so the later calls also show that a parse overwrites
  // what the one before it left.
  FeatureSet f;
  ASSERT_TRUE(ParseFeatures("clipboard,file_transfer", f));
  EXPECT_TRUE(f.clipboard);
  EXPECT_TRUE(f.file_transfer);
  // This switch is on by default, so finding it off shows that naming some features turns off the
  // others.
  EXPECT_FALSE(f.remote_lock);
  EXPECT_FALSE(f.session_record);
  ASSERT_TRUE(ParseFeatures("none", f));
  EXPECT_FALSE(f.clipboard);
  ASSERT_TRUE(ParseFeatures("all", f));
  EXPECT_TRUE(f.virtual_display);
  EXPECT_FALSE(ParseFeatures("clipboard,teleport", f));
}

TEST(ServerConfig, FlagsDefaultsAndForms) {
  auto def = ParseFlags({});
  ASSERT_TRUE(def);
  EXPECT_EQ(def->listen, "127.0.0.1:8080");
  EXPECT_EQ(def->ping_interval, 30s);
  EXPECT_EQ(def->device_limit, 3);
  EXPECT_EQ(def->hold_bytes, std::size_t{32} << 20);
  EXPECT_FALSE(def->p2p());
  EXPECT_FALSE(def->open_registration);

  // Mixes the accepted forms: two dashes with =, one dash with a separate value, and a switch
  // directly followed by another flag, which it must not swallow. The blank after the comma in the
  // -stun list has to be trimmed.
  const std::vector<std::string> args = {
      "--listen=127.0.0.1:0", "-ping-interval", "250ms",
      "-open-registration",   "-stun",          "stun:127.0.0.1:3478, stun:127.0.0.1:3479",
      "-device-limit=5"};
  auto cfg = ParseFlags(args);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->listen, "127.0.0.1:0");
  EXPECT_EQ(cfg->ping_interval, 250ms);
  EXPECT_TRUE(cfg->open_registration);
  EXPECT_EQ(cfg->stun_urls, (std::vector<std::string>{"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"}));
  EXPECT_EQ(cfg->device_limit, 5);
  // STUN addresses alone turn the direct path on; no TURN server is set here.
  EXPECT_TRUE(cfg->p2p());
}

TEST(ServerConfig, AttemptBudgetsAndHashing) {
  auto def = ParseFlags({});
  ASSERT_TRUE(def);
  EXPECT_EQ(def->rate_limit.count, 10);
  EXPECT_EQ(def->code_rate_limit.count, 60);
  EXPECT_EQ(def->login_rate_limit.count, 10);
  EXPECT_EQ(def->account_rate_limit.count, 30);
  EXPECT_EQ(def->hash_threads, 2);
  EXPECT_EQ(def->hash_queue, 32);
  // A hash queue of 0 is valid, though the thread count below must be at least 1. A rate limit of
  // plain 0 needs no window.
  auto cfg = ParseFlags(std::vector<std::string>{"-code-rate-limit", "5/10s", "-login-rate-limit=0",
                                                 "-account-rate-limit", "7/1h", "-hash-threads", "1",
                                                 "-hash-queue", "0"});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->code_rate_limit.count, 5);
  EXPECT_EQ(cfg->code_rate_limit.window, 10s);
  EXPECT_EQ(cfg->login_rate_limit.count, 0);
  EXPECT_EQ(cfg->account_rate_limit.window, 1h);
  EXPECT_EQ(cfg->hash_threads, 1);
  EXPECT_EQ(cfg->hash_queue, 0);
  // One case for each kind of refusal: below the minimum of 1, below the minimum of 0, no slash,
  // and a count that is not a number.
  for (const char* bad :
       {"-hash-threads=0", "-hash-queue=-1", "-account-rate-limit=5", "-code-rate-limit=x/1m"})
    EXPECT_FALSE(ParseFlags(std::vector<std::string>{bad})) << bad;
}

TEST(ServerConfig, FlagErrors) {
  // In "-device-limit -1" the -1 is read as the value and refused for its range, not taken for an
  // unknown flag. "-latest-file=" does carry a value, an empty one, which its setter refuses.
  const std::vector<std::vector<std::string>> bad = {
      {"-nope"},
      {"-listen"},
      {"stray"},
      {"-ping-interval", "soon"},
      {"-device-limit", "-1"},
      {"-open-registration=maybe"},
      {"-turn", "turn:127.0.0.1:3478"},  // no credentials
      {"-tls-cert", "cert.pem"},         // no key
      {"-latest-file="},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseFlags(args)) << args[0];
  }
  auto help = ParseFlags(std::vector<std::string>{"-h"});
  ASSERT_FALSE(help);
  // Help arrives as a failure too; its error ID is what sets it apart from the cases above.
  EXPECT_TRUE(base::is(help.error(), ErrHelp));
  // The counterpart of the -turn case above: a shared secret alone satisfies the credential check.
  EXPECT_TRUE(ParseFlags(std::vector<std::string>{"-turn", "turn:x", "-turn-secret", "s"}));
  auto latest = ParseFlags(std::vector<std::string>{"-latest-file", "/srv/orbivane"});
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->latest_file, "/srv/orbivane");
}

TEST(ServerConfig, SharedStoreFlags) {
  auto def = ParseFlags({});
  ASSERT_TRUE(def);
  EXPECT_EQ(def->db_connections, 8);
  EXPECT_TRUE(def->node.empty());
  EXPECT_TRUE(def->trusted_proxies.empty());
  // The database URI contains an = of its own, which must survive when the value is passed as a
  // separate argument.
  const std::vector<std::string> args = {"-db",
                                         "postgres:///orbivane?host=/run/pg",
                                         "-db-connections",
                                         "4",
                                         "-node",
                                         "node1",
                                         "-trusted-proxies",
                                         "10.0.0.5, ::1"};
  auto cfg = ParseFlags(args);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->db, "postgres:///orbivane?host=/run/pg");
  EXPECT_EQ(cfg->db_connections, 4);
  EXPECT_EQ(cfg->node, "node1");
  EXPECT_EQ(cfg->trusted_proxies, (std::vector<std::string>{"10.0.0.5", "::1"}));
  // The empty string after -node is a value that is present but empty, so it reaches the setter
  // and is refused there.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"-db-connections", "0"}, {"-node", ""}})
    EXPECT_FALSE(ParseFlags(bad)) << bad[0];
}

TEST(ServerConfig, RelayAndShutdownFlags) {
  auto def = ParseFlags({});
  ASSERT_TRUE(def);
  EXPECT_EQ(def->pending_sessions_per_device, 4u);
  EXPECT_EQ(def->relay_ping, 30s);
  EXPECT_EQ(def->relay_ping_timeout, 30s);
  EXPECT_EQ(def->shutdown_grace, 10s);
  // A grace period of 0 is accepted, whereas a ping timeout of 0 is among the refused cases below.
  auto cfg = ParseFlags(std::vector<std::string>{"-device-sessions", "2", "-relay-ping=200ms",
                                                 "-relay-ping-timeout", "1s", "-shutdown-grace", "0"});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->pending_sessions_per_device, 2u);
  EXPECT_EQ(cfg->relay_ping, 200ms);
  EXPECT_EQ(cfg->relay_ping_timeout, 1s);
  EXPECT_EQ(cfg->shutdown_grace, 0s);
  // "-1s" is consumed as the value of -shutdown-grace and then refused by ParseDuration, which
  // knows no sign.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"-device-sessions", "0"},
                                             {"-relay-ping", "often"},
                                             {"-relay-ping-timeout", "0"},
                                             {"-shutdown-grace", "-1s"}}) {
    EXPECT_FALSE(ParseFlags(bad)) << bad[0];
  }
}

}  // namespace
}  // namespace orbivane::server
