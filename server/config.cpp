/*
 * Turns the server's command line into a Config and prints the matching help text. One table
 * describes the flags: ParseFlags looks a name up there and hands the value's text to the entry's
 * setter, which parses it and writes into the Config, while Usage prints the same entries. Rules
 * that involve several flags are checked once, after the last argument. Failures travel back as
 * base::Result values, and the first one ends the parse. The parsers for durations, policies, rate
 * limits and features can also be called on their own.
 */
#include "server/config.hpp"

#include "base/file.hpp"
#include "base/flags.hpp"

#include <fmt/core.h>

#include <charconv>
#include <functional>
#include <limits>
#include <optional>

namespace orbivane::server {

// Lets a caller tell a request for help from a real mistake, since ParseFlags reports both as a
// failure.
const base::ErrorId ErrHelp("help requested");

namespace {

using base::Duration;

// Accepts the text only if the whole of it is one decimal number that fits T. from_chars skips no
// blanks and takes no plus sign, and it stops at the first foreign character, so "12x" leaves p
// short of the end and is refused. An unsigned T also refuses a minus sign.
template <class T>
std::optional<T> parseInt(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Splits at commas, trims spaces and drops empty items, keeping order and duplicates: " a, ,b,"
// gives "a" and "b". The items are copies, so they outlive the text they came from.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Has to come before the line below: npos + 1 wraps to 0, nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// One command-line flag. An empty value field makes it a switch, which decides both how ParseFlags
// reads it and how Usage prints it. The setter of a switch receives just "true" or "false".
struct FlagSpec {
  std::string_view name;
  std::string_view value;  // empty for switches
  std::string_view help;
  std::function<base::Result<void>(Config&, std::string_view)> set;
};

// Leaves out untouched on failure. The upper bound is the range of int, enforced by parseInt. The
// minimum is the caller's choice: -threads uses 1, so the 0 that stands for an automatic choice in
// Config comes from leaving the flag out.
base::Result<void> setInt(int& out, std::string_view v, int min) {
  auto n = parseInt<int>(v);
  if (!n || *n < min)
    return base::fail(base::errorf("want a whole number of at least {}, got \"{}\"", min, v));
  out = *n;
  return {};
}

// Writes out only after a successful parse. Zero passes, so a flag for which zero makes no sense
// has to check for it afterwards, as -pair-timeout does.
base::Result<void> setDuration(Duration& out, std::string_view v) {
  auto d = ParseDuration(v);
  if (!d) return base::fail(d.error());
  out = *d;
  return {};
}

base::Result<void> setRateLimit(RateLimit& out, std::string_view v) {
  auto r = ParseRateLimit(v);
  if (!r) return base::fail(r.error());
  out = *r;
  return {};
}

// Built once, on the first call, and never changed, so the pointer ParseFlags takes to an entry
// stays valid. Table order is the order of the help text. The defaults quoted in the help are
// plain text: a new default in Config must be repeated here, for example 33554432 for 32 << 20.
const std::vector<FlagSpec>& flagTable() {
  static const std::vector<FlagSpec> table = {
      {"listen", "ADDR", "address and port to serve on; port 0 picks a free one (default 127.0.0.1:8080)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.listen = v;
         return {};
       }},
      {"db", "PATH",
       "SQLite database file, :memory:, or a postgres://... URI that several servers may share "
       "(default $XDG_DATA_HOME/orbivane-server/orbivane.db)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.db = v;
         return {};
       }},
      {"db-connections", "N", "PostgreSQL connections this server opens at most (default 8)",
       [](Config& c, std::string_view v) { return setInt(c.db_connections, v, 1); }},
      {"node", "NAME",
       "this server's name among those sharing one PostgreSQL database; keep it across restarts "
       "(default: host name and listen address)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         // An empty node in Config means that a name is derived, so an explicitly empty one is
         // refused instead of silently falling back to that.
         if (v.empty()) return base::fail("the node name is empty");
         c.node = v;
         return {};
       }},
      {"tls-cert", "FILE", "PEM certificate chain; with -tls-key the server speaks only HTTPS/WSS",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.tls_cert = v;
         return {};
       }},
      {"tls-key", "FILE", "PEM private key for -tls-cert",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.tls_key = v;
         return {};
       }},
      {"ping-interval", "DUR", "keep-alive \"ping\" on the control channel; 0 = never (default 30s)",
       [](Config& c, std::string_view v) { return setDuration(c.ping_interval, v); }},
      {"device-limit", "N", "devices one account may bind (default 3)",
       [](Config& c, std::string_view v) { return setInt(c.device_limit, v, 0); }},
      {"rate-limit", "N/DUR", "failed connect attempts allowed per client address; 0 = off (default 10/1m)",
       [](Config& c, std::string_view v) { return setRateLimit(c.rate_limit, v); }},
      {"code-rate-limit", "N/DUR",
       "failed connect attempts allowed per device code, from all addresses; 0 = off (default 60/1m)",
       [](Config& c, std::string_view v) { return setRateLimit(c.code_rate_limit, v); }},
      {"login-rate-limit", "N/DUR", "failed logins allowed per client address; 0 = off (default 10/1m)",
       [](Config& c, std::string_view v) { return setRateLimit(c.login_rate_limit, v); }},
      {"account-rate-limit", "N/DUR",
       "failed logins allowed per account, from all addresses; 0 = off (default 30/1m)",
       [](Config& c, std::string_view v) { return setRateLimit(c.account_rate_limit, v); }},
      {"hash-threads", "N", "threads that hash account passwords (default 2)",
       [](Config& c, std::string_view v) { return setInt(c.hash_threads, v, 1); }},
      {"hash-queue", "N", "logins that may wait for a hashing thread; further ones get 503 (default 32)",
       [](Config& c, std::string_view v) { return setInt(c.hash_queue, v, 0); }},
      {"policy", "WxH@FPS,KBPS", "session limits handed to both sides (default 1920x1080@30,8000)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         auto p = ParsePolicy(v);
         if (!p) return base::fail(p.error());
         c.policy = *p;
         return {};
       }},
      {"features", "LIST", "plan features: all, none, or names separated by commas (default all)",
       [](Config& c, std::string_view v) { return ParseFeatures(v, c.features); }},
      {"file-max-bytes", "N", "largest file a session may transfer (default 1073741824)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         auto n = parseInt<std::int64_t>(v);
         if (!n || *n < 0) return base::fail(base::errorf("want a byte count, got \"{}\"", v));
         // The limit sits inside FeatureSet, but ParseFeatures touches just the switches there, so
         // -features and -file-max-bytes work in either order.
         c.features.file_max_bytes = *n;
         return {};
       }},
      {"plan", "NAME", "plan name of new accounts (default free)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         if (v.empty()) return base::fail("the plan name is empty");
         c.plan = v;
         return {};
       }},
      {"hold-bytes", "N", "relay bytes held for a side that has not joined yet (default 33554432)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         // Being unsigned, the type itself rules out negative input, which is why no range check
         // follows. Zero is accepted.
         auto n = parseInt<std::size_t>(v);
         if (!n) return base::fail(base::errorf("want a byte count, got \"{}\"", v));
         c.hold_bytes = *n;
         return {};
       }},
      {"pair-timeout", "DUR", "how long a relay session waits for its other side (default 1m)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         if (auto r = setDuration(c.pair_timeout, v); !r) return r;
         // By now the value is already stored in c. That does no harm, because a failing setter
         // makes ParseFlags drop the whole Config.
         if (c.pair_timeout <= Duration::zero()) return base::fail("the pair timeout must be positive");
         return {};
       }},
      {"device-sessions", "N",
       "relay sessions of one device waiting for their sides; a newer one ends the oldest (default 4)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         // Goes through an int to reuse the range check of setInt; with a minimum of 1 the cast to
         // size_t cannot change the value.
         int n = 0;
         if (auto r = setInt(n, v, 1); !r) return r;
         c.pending_sessions_per_device = static_cast<std::size_t>(n);
         return {};
       }},
      {"relay-ping", "DUR", "ping a relay peer silent this long; 0 = never (default 30s)",
       [](Config& c, std::string_view v) { return setDuration(c.relay_ping, v); }},
      {"relay-ping-timeout", "DUR", "close a pinged relay peer that stays silent this long (default 30s)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         if (auto r = setDuration(c.relay_ping_timeout, v); !r) return r;
         // Zero does not mean "never" here, unlike for -relay-ping, which is the flag that turns
         // the pings off.
         if (c.relay_ping_timeout <= Duration::zero()) return base::fail("the ping timeout must be positive");
         return {};
       }},
      {"shutdown-grace", "DUR", "how long running relay sessions go on after SIGTERM/SIGINT (default 10s)",
       [](Config& c, std::string_view v) { return setDuration(c.shutdown_grace, v); }},
      {"open-registration", "", "let anyone create an account through the register endpoint",
       [](Config& c, std::string_view v) -> base::Result<void> {
         // A plain comparison is enough, as ParseFlags has already reduced the spellings of a
         // boolean to "true" or "false".
         c.open_registration = v == "true";
         return {};
       }},
      {"trusted-proxies", "ADDR,...",
       "reverse proxies (their IP addresses) whose X-Forwarded-For gives the client's address",
       [](Config& c, std::string_view v) -> base::Result<void> {
         // Assigns and does not append: when the flag is repeated, the last list replaces the
         // earlier ones.
         c.trusted_proxies = splitList(v);
         return {};
       }},
      {"stun", "URL,...", "STUN servers for the direct path; enables P2P",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.stun_urls = splitList(v);
         return {};
       }},
      {"turn", "URL,...",
       "TURN servers for the direct path; enables P2P (needs -turn-user/-turn-pass or -turn-secret)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.turn_urls = splitList(v);
         return {};
       }},
      {"turn-user", "NAME", "fixed TURN user name",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.turn_user = v;
         return {};
       }},
      {"turn-pass", "TEXT", "fixed TURN password",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.turn_pass = v;
         return {};
       }},
      {"turn-secret", "TEXT", "shared secret for time-limited TURN credentials (TURN REST scheme)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.turn_secret = v;
         return {};
       }},
      {"latest-version", "VER", "latest client version announced at /api/v1/client/latest (unset: 404)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.latest_version = v;
         return {};
       }},
      {"latest-url", "URL", "download address of the latest client (default: the -latest-file download)",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.latest_url = v;
         return {};
       }},
      {"latest-notes", "TEXT", "release notes of the latest client",
       [](Config& c, std::string_view v) -> base::Result<void> {
         c.latest_notes = v;
         return {};
       }},
      {"latest-file", "PATH",
       "the latest client, served at /download/<file name> with PATH.sig (orbivane-server sign) beside it",
       [](Config& c, std::string_view v) -> base::Result<void> {
         if (v.empty()) return base::fail("the file name is empty");
         c.latest_file = v;
         return {};
       }},
      {"threads", "N", "network threads (default: the machine's cores, 2 to 8)",
       [](Config& c, std::string_view v) { return setInt(c.threads, v, 1); }},
  };
  return table;
}

// Holds the rules that span several flags. They cannot live in the setters, because flags may come
// in any order and the partner of a flag may still follow.
base::Result<void> validate(const Config& c) {
  // Comparing the two empty() results fails exactly when one is given without the other.
  if (c.tls_cert.empty() != c.tls_key.empty()) return base::fail("-tls-cert and -tls-key go together");
  // A secret is enough by itself; without one, both user and password are needed, so -turn with
  // just -turn-user fails. Credentials given without -turn are not checked.
  if (!c.turn_urls.empty() && c.turn_secret.empty() && (c.turn_user.empty() || c.turn_pass.empty()))
    return base::fail("-turn needs -turn-user and -turn-pass, or -turn-secret");
  return {};
}

}  // namespace

// Starts from the defaults and applies the arguments from left to right, so a repeated flag takes
// its last value. The first problem ends the loop, which means that a bad flag ahead of -h is
// reported instead of the help request.
base::Result<Config> ParseFlags(std::span<const std::string> args) {
  Config cfg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    auto flag = base::split_flag(arg);
    if (!flag) {
      if (flag.error() == base::FlagProblem::kNotAFlag)
        return base::fail(base::errorf("unexpected argument: {}", arg));
      return base::fail(base::errorf("bad flag syntax: {}", arg));
    }
    const std::string_view name = flag->name;
    std::optional<std::string_view> value = flag->value;
    // Tested before the lookup because help has no entry in the table.
    if (name == "h" || name == "help") return base::fail(base::Error("help").with_id(ErrHelp));
    const FlagSpec* spec = nullptr;
    for (const auto& f : flagTable()) {
      if (f.name == name) spec = &f;
    }
    if (spec == nullptr) return base::fail(base::errorf("flag provided but not defined: -{}", name));
    std::string text;
    // A switch never takes the next argument, so turning it off needs the = form: after
    // "-open-registration false" the word false would be parsed as an argument of its own.
    if (spec->value.empty()) {
      bool on = true;
      if (value) {
        auto b = base::parse_flag_bool(*value);
        if (!b) return base::fail(base::errorf("invalid boolean value \"{}\" for -{}", *value, name));
        on = *b;
      }
      text = on ? "true" : "false";
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return base::fail(base::errorf("flag needs an argument: -{}", name));
        // Moves i past the value so the loop does not read it again. The value is taken even when
        // it starts with a dash: in "-device-limit -1" the -1 goes to setInt, which refuses it as
        // below 0.
        value = args[++i];
      }
      text = *value;
    }
    if (auto r = spec->set(cfg, text); !r)
      return base::fail(base::wrapf(r.error(), "invalid value for -{}: {}", name));
  }
  // Has to wait until the loop is done, when the partners of -tls-cert and -turn have had their
  // chance to appear.
  if (auto r = validate(cfg); !r) return base::fail(r.error());
  return cfg;
}

std::string Usage() {
  std::string out =
      "Usage: orbivane-server [flags]\n"
      "       orbivane-server user add EMAIL PASSWORD [--unverified] [-nickname NAME] [-db PATH]\n"
      "       orbivane-server sign -key DIR FILE   (signs a client download: FILE.sig; key in DIR)\n\n"
      "The reference server: REST API, agent control channel and session relay.\n\n"
      "Flags (one or two dashes; a value follows the flag or comes after =):\n";
  for (const auto& f : flagTable()) {
    // A switch has no placeholder, so the space before it is left out too.
    out += fmt::format("  -{}{}{}\n        {}\n", f.name, f.value.empty() ? "" : " ", f.value, f.help);
  }
  out += "  -h, -help\n        show this help\n";
  out += "\nDurations are written like 250ms, 30s, 1m, 1h30m.\n";
  return out;
}

// Adds up number-and-unit terms in nanoseconds: "1h30m" is 3,600,000,000,000 + 1,800,000,000,000.
// Units may repeat and come in any order. There is no sign, so the result is never negative, and a
// sum that does not fit in 64 signed bits is an error.
base::Result<Duration> ParseDuration(std::string_view text) {
  // The loop eats text from the front; the error message needs the full input.
  const std::string_view orig = text;
  auto bad = [&] { return base::fail(base::errorf("invalid duration \"{}\"", orig)); };
  // The one number that may stand without a unit. The empty check below is needed as well, since
  // the loop would not run for empty text and the result would be zero.
  if (text == "0") return Duration::zero();
  if (text.empty()) return bad();
  // The signed limit, held in an unsigned type so that the checks below can compare before
  // anything wraps.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    std::uint64_t whole = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before the multiplication: up to this bound, ten times whole plus a digit of 9
      // still fits.
      if (whole > (kMax - 9) / 10) return bad();
      whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
      digits = true;
      ++i;
    }
    // The fraction is kept apart as a value below 1 and scaled by the unit later: for "1.5s" frac
    // becomes 0.5 and adds 500,000,000 ns.
    double frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        scale /= 10;
        frac += (text[i] - '0') * scale;
        digits = true;
        ++i;
      }
    }
    // Catches a unit without a number, such as "s", and a leading minus. Digits on one side of the
    // point are enough, so ".5s" passes.
    if (!digits) return bad();
    // The unit reaches up to the next digit or point, which is where the next term of "1h30m"
    // begins. A blank becomes part of the unit and makes it unknown.
    std::size_t u = i;
    while (u < text.size() && !(text[u] >= '0' && text[u] <= '9') && text[u] != '.') ++u;
    const std::string_view unit = text.substr(i, u - i);
    std::uint64_t ns;
    // Microseconds have three spellings below: "us" and the UTF-8 forms with the micro sign and
    // with the Greek letter mu.
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      ns = 1'000;
    } else if (unit == "ms") {
      ns = 1'000'000;
    } else if (unit == "s") {
      ns = 1'000'000'000;
    } else if (unit == "m") {
      ns = 60'000'000'000;
    } else if (unit == "h") {
      ns = 3'600'000'000'000;
    } else {
      return bad();
    }
    // Dividing the limit avoids an overflowing product. For hours the bound is 2562047, so
    // "3000000h" is refused here.
    if (whole > kMax / ns) return bad();
    // The cast cuts off anything below a nanosecond: "1.5ns" counts as 1.
    const std::uint64_t part = whole * ns + static_cast<std::uint64_t>(frac * static_cast<double>(ns));
    // total never exceeds kMax, so the subtraction cannot wrap.
    if (part > kMax - total) return bad();
    total += part;
    text.remove_prefix(u);
  }
  return Duration(static_cast<std::int64_t>(total));
}

base::Result<PolicyLimits> ParsePolicy(std::string_view text) {
  auto bad = [&] { return base::fail(base::errorf("invalid policy \"{}\" (want WxH@FPS,KBPS)", text)); };
  const auto x = text.find('x'), at = text.find('@'), comma = text.find(',');
  // All three separators must exist and stand in this order before the substr calls below do
  // arithmetic with their positions. "1280@720x15,2000" has them all but fails on the order.
  if (x == std::string_view::npos || at == std::string_view::npos || comma == std::string_view::npos ||
      !(x < at && at < comma))
    return bad();
  auto w = parseInt<std::int64_t>(text.substr(0, x));
  auto h = parseInt<std::int64_t>(text.substr(x + 1, at - x - 1));
  auto fps = parseInt<std::int64_t>(text.substr(at + 1, comma - at - 1));
  auto kbps = parseInt<std::int64_t>(text.substr(comma + 1));
  if (!w || !h || !fps || !kbps || *w <= 0 || *h <= 0 || *fps <= 0 || *kbps <= 0) return bad();
  // The order must follow the fields of PolicyLimits. They share one type, so the compiler would
  // not notice a swap.
  return PolicyLimits{*w, *h, *fps, *kbps};
}

base::Result<RateLimit> ParseRateLimit(std::string_view text) {
  if (text == "0") return RateLimit{0, Duration::zero()};
  const auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return base::fail(base::errorf("invalid rate limit \"{}\" (want N/DUR or 0)", text));
  auto n = parseInt<int>(text.substr(0, slash));
  if (!n || *n < 0) return base::fail(base::errorf("invalid rate limit \"{}\" (want N/DUR or 0)", text));
  auto d = ParseDuration(text.substr(slash + 1));
  if (!d) return base::fail(d.error());
  // A window is required only when something is counted: "5/0" fails, while "0/0" passes as
  // switched off.
  if (*n > 0 && *d <= Duration::zero())
    return base::fail(base::errorf("invalid rate limit \"{}\": empty window", text));
  return RateLimit{*n, *d};
}

// Treats the text as the complete set and not as a change to out: switches that are not named end
// up off. "all" and "none" work only as the whole text, so "all,clipboard" fails with an unknown
// feature. file_max_bytes is left alone.
base::Result<void> ParseFeatures(std::string_view text, FeatureSet& out) {
  struct Named {
    std::string_view name;
    // A pointer to member, so that one loop can set whichever switch a name stands for. A new
    // switch in FeatureSet needs a row below to be reachable by name.
    bool FeatureSet::*flag;
  };
  static constexpr Named names[] = {
      {"clipboard", &FeatureSet::clipboard},           {"remote_lock", &FeatureSet::remote_lock},
      {"hotkeys_basic", &FeatureSet::hotkeys_basic},   {"hotkeys_custom", &FeatureSet::hotkeys_custom},
      {"file_transfer", &FeatureSet::file_transfer},   {"multi_monitor", &FeatureSet::multi_monitor},
      {"privacy_screen", &FeatureSet::privacy_screen}, {"virtual_display", &FeatureSet::virtual_display},
      {"session_record", &FeatureSet::session_record},
  };
  const bool all = text == "all";
  for (const auto& n : names) out.*(n.flag) = all;
  if (all || text == "none") return {};
  for (const std::string& item : splitList(text)) {
    const Named* hit = nullptr;
    for (const auto& n : names) {
      if (n.name == item) hit = &n;
    }
    // The switches have been reset by now and earlier names applied, so out is left half changed.
    // A caller should discard it on failure, as ParseFlags does.
    if (hit == nullptr) return base::fail(base::errorf("unknown feature \"{}\"", item));
    out.*(hit->flag) = true;
  }
  return {};
}

// Builds the path without creating the directory or the file, and fails when no user data
// directory can be determined.
base::Result<std::filesystem::path> DefaultDbPath() {
  auto dir = base::user_data_dir();
  if (!dir) return base::fail(dir.error());
  return *dir / "orbivane-server" / "orbivane.db";
}

}  // namespace orbivane::server
