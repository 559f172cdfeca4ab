// The server's settings: flags with production-safe defaults, and their parsers.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::server {

// The plan's limits for a session's picture and bit rate.
struct PolicyLimits {
  std::int64_t max_width = 1920;
  std::int64_t max_height = 1080;
  std::int64_t max_fps = 30;
  std::int64_t max_bitrate_kbps = 8000;
};

// Failed attempts allowed per key within a window; count 0 switches it off.
struct RateLimit {
  int count = 10;
  base::Duration window = std::chrono::minutes(1);
};

// The plan's feature switches.
struct FeatureSet {
  bool clipboard = true;
  bool remote_lock = true;
  bool hotkeys_basic = true;
  bool hotkeys_custom = true;
  bool file_transfer = true;
  bool multi_monitor = true;
  bool privacy_screen = true;
  bool virtual_display = true;
  bool session_record = true;
  std::int64_t file_max_bytes = std::int64_t{1} << 30;
};

struct Config {
  std::string listen = "127.0.0.1:8080";
  std::string db;          // empty: DefaultDbPath(); "postgres://..." for PostgreSQL
  int db_connections = 8;  // PostgreSQL connections at most; SQLite has one
  std::string node;        // this server among those sharing PostgreSQL; empty: host name and address
  std::vector<std::string> trusted_proxies;  // whose X-Forwarded-For names the client
  std::string tls_cert;
  std::string tls_key;
  base::Duration ping_interval = std::chrono::seconds(30);  // 0: never
  int device_limit = 3;
  // Failed connects per client address, and per device code from all addresses.
  RateLimit rate_limit;
  RateLimit code_rate_limit{60, std::chrono::minutes(1)};
  // Failed logins per client address, and per account from all addresses.
  RateLimit login_rate_limit;
  RateLimit account_rate_limit{30, std::chrono::minutes(1)};
  // Password hashing runs on threads of its own; logins beyond the queue get 503.
  int hash_threads = 2;
  int hash_queue = 32;
  PolicyLimits policy;
  FeatureSet features;
  std::string plan = "free";
  std::size_t hold_bytes = std::size_t{32} << 20;
  base::Duration pair_timeout = std::chrono::seconds(60);
  std::size_t pending_sessions_per_device = 4;  // relay sessions not yet taken by both sides
  // A relay peer silent this long is pinged, and closed when it has not answered within
  // the ping timeout; 0: never.
  base::Duration relay_ping = std::chrono::seconds(30);
  base::Duration relay_ping_timeout = std::chrono::seconds(30);
  // How long running relay sessions may go on after SIGTERM or SIGINT.
  base::Duration shutdown_grace = std::chrono::seconds(10);
  bool open_registration = false;
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  std::string turn_user;
  std::string turn_pass;
  std::string turn_secret;
  std::string latest_version;
  std::string latest_url;
  std::string latest_notes;
  // Served at /download/<its name>, its signature (PATH.sig) beside it; the announced
  // address defaults to that.
  std::string latest_file;
  int threads = 0;  // network threads; 0: picked from the machine

  // The direct path is offered (with a p2p_key) only when STUN or TURN is set.
  bool p2p() const { return !stun_urls.empty() || !turn_urls.empty(); }
};

// Returned by ParseFlags for -h / -help.
extern const base::ErrorId ErrHelp;

// Flags with one or two dashes; a value follows as "=value" or as the next
// argument; a switch is on when named or set with "=true" / "=false".
base::Result<Config> ParseFlags(std::span<const std::string> args);
std::string Usage();

// "30s", "1m", "250ms", "1h30m", "1.5s", "0".
base::Result<base::Duration> ParseDuration(std::string_view text);
// "1920x1080@30,8000".
base::Result<PolicyLimits> ParsePolicy(std::string_view text);
// "10/1m"; "0" switches it off.
base::Result<RateLimit> ParseRateLimit(std::string_view text);
// "all", "none" or names separated by commas (clipboard,file_transfer,...).
base::Result<void> ParseFeatures(std::string_view text, FeatureSet& out);

// $XDG_DATA_HOME/orbivane-server/orbivane.db.
base::Result<std::filesystem::path> DefaultDbPath();

}  // namespace orbivane::server
