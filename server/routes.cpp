/*
 * Turns parsed HTTP requests into replies and decides whether an agent or relay WebSocket may
 * open. Route hands back either a finished reply or a job for requests that hash a password; the
 * rest goes through Handle to dispatch, which matches the path, then the method, then looks at
 * credentials and body. Failures travel up as base::Error values, usually made by Refuse, and
 * ErrorReply turns them into JSON at the edge. Routes keeps no state of its own between requests:
 * accounts, sessions, limits and metrics live in the objects it refers to. Login attempts are
 * charged before the password is checked and given back through FailureHold.
 */
#include "server/routes.hpp"

#include "base/file.hpp"
#include "server/crypto.hpp"
#include "server/records.hpp"
#include "server/refusal.hpp"
#include "server/signing.hpp"
#include "server/web_assets.hpp"
#include "wire/wire.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>

namespace orbivane::server {

namespace {

namespace json = base::json;

template <class T>
HttpReply jsonReply(const T& record, int status = 200) {
  return HttpReply{status, "application/json", json::marshal(record)};
}

std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A missing body reads as an empty object: the endpoints then say what is missing.
template <class T>
base::Result<T> decodeBody(const HttpRequest& req) {
  // A blank body skips the parser, which would otherwise have to accept text that is not JSON.
  if (trimView(req.body).empty()) return T{};
  // No field holds a NUL (PostgreSQL cannot store one in a text).
  if (req.body.find("\\u0000") != std::string::npos)
    return base::fail(Refuse(400, "invalid_request", "请求体含有 NUL 字符"));
  auto v = json::unmarshal<T>(req.body);
  if (!v) return base::fail(Refuse(400, "invalid_request", "请求体不是预期的 JSON: " + v.error().text()));
  return v;
}

// Accepts a whole string of decimal digits with a value above zero. "42" gives 42, while "42a",
// "+42", "0", "-3", an empty string and a number too large for 64 bits give nullopt.
std::optional<std::int64_t> parseId(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer must be checked to refuse "42a".
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v <= 0) return std::nullopt;
  return v;
}

// Copies just these four fields, so whatever else a row may hold stays out of login and
// registration replies.
api::User toApi(const UserRow& u) { return api::User{u.id, u.email, u.nickname, u.plan}; }

// Route and dispatch both compare against these two paths. If they differed, password hashing
// would run on the calling thread instead of in a Deferred job.
constexpr std::string_view kLoginPath = "/api/v1/auth/login";
constexpr std::string_view kRegisterPath = "/api/v1/auth/register";
// Bounds the limiter keys built from request text, so a client can't make the counters store very
// long strings.
constexpr std::size_t kMaxKeyBytes = 254;

// Failed logins count against the account as the store matches addresses: blanks
// around trimmed, ASCII letters in either case.
std::string accountKey(std::string_view email) {
  // Trims before cutting, so leading blanks don't use up the 254 bytes. " Bob@Mail " becomes
  // "bob@mail" once the loop below has run.
  std::string key(trimView(email).substr(0, kMaxKeyBytes));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

base::Error methodNotAllowed() { return Refuse(405, "method_not_allowed", "不支持的请求方法"); }
base::Error notFound() { return Refuse(404, "not_found", "接口不存在"); }

// The management page's files. The script and styles come only from here, and no
// other site may frame the page.
HttpReply pageReply(const WebAsset& asset) {
  HttpReply r{200, std::string(asset.content_type), std::string(asset.body)};
  // With default-src 'none', a kind of resource not listed here is blocked; a page that starts to
  // use fonts or frames needs a new entry. Inline scripts and styles are blocked too.
  r.headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "form-action 'none'; base-uri 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-cache"},
  };
  return r;
}

// Drops the fraction: 1500 ms gives 1, and anything under a second gives 0.
std::int64_t seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Returns -1 for a character that isn't a hex digit; unescape relies on that to tell a real escape
// from a stray percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component and never fails: a percent sign without two hex digits after it is
// kept as it stands. "a%20b+c%zz" gives "a b c%zz".
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      // Skips the two hex digits; the loop's own increment steps past the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A file name as one path segment of a URL.
std::string pathEscape(std::string_view name) {
  std::string out;
  // The bytes are taken as unsigned so that those above 0x7F format as two hex digits, not as
  // negative numbers. A UTF-8 "é" becomes %C3%A9, and a space %20.
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

constexpr std::string_view kDownloadPrefix = "/download/";

// Only the last component of the configured path shows in the URL: "/srv/builds/App 1.zip" gives
// "/download/App%201.zip". The latest-version reply and the download check both use this function,
// so the advertised path and the accepted one agree.
std::string downloadPath(const std::string& file) {
  return std::string(kDownloadPrefix) + pathEscape(std::filesystem::path(file).filename().string());
}

// Read at each request, so that a new build can be dropped in while the server runs.
base::Result<HttpReply> fileReply(const std::string& path) {
  // Whatever makes the read fail, a file over the size limit included, is answered as 404.
  // SignFile reads with the same limit.
  auto data = base::read_file(path, kMaxDownloadBytes);
  if (!data) return base::fail(Refuse(404, "not_found", "文件不存在"));
  HttpReply r{200, "application/octet-stream", std::move(*data)};
  r.headers = {{"Cache-Control", "no-cache"}};
  return r;
}

}  // namespace

// Returns the first match when a key is repeated. A key without "=", a key with an empty value and
// an absent key all give "", so callers can't tell them apart.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // The pair is split before it is decoded, so an escaped "&" or "=" stays part of the value:
    // "session_id=a%26b" gives "a&b".
    if (unescape(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Uses gmtime_r because the result ends in a literal Z and because worker threads may format times
// together; gmtime shares one buffer. 1700000000 gives "2023-11-14T22:13:20Z".
std::string Rfc3339(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Wall-clock time, for values that leave the server as dates or expiries. Durations such as the
// resolve metric use clock_.now() instead.
std::int64_t Routes::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
}

// A Refusal found in the error is meant for the client, so its code and text are sent on. Anything
// else is logged with its text and answered with a fixed message, which keeps internal details out
// of the reply. Both branches count in the metrics.
HttpReply Routes::ErrorReply(const base::Error& err, const HttpRequest& req) {
  if (const Refusal* r = base::find<Refusal>(err)) {
    metrics_.Refused(r->status, r->code);
    HttpReply reply = jsonReply(api::ErrorBody{r->code, err.text()}, r->status);
    reply.retry_after = r->retry_after;
    return reply;
  }
  log_.Info("{} {}: {}", req.method, req.path, err.text());
  metrics_.Refused(500, "internal");
  return jsonReply(api::ErrorBody{"internal", "服务端内部错误"}, 500);
}

HttpReply Routes::Handle(const HttpRequest& req) {
  auto r = dispatch(req);
  if (!r) return ErrorReply(r.error(), req);
  return std::move(*r);
}

// Decides what needs the hashing pool. A login is decoded and charged to its limits here, on the
// calling thread, so a refusal costs no place in the pool; a registration's body is decoded inside
// its job.
std::variant<HttpReply, Deferred> Routes::Route(const HttpRequest& req) {
  // With registration closed nothing will be hashed, so the request goes straight to Handle and
  // gets its 403 from dispatch.
  const bool hashes = req.method == "POST" &&
                      (req.path == kLoginPath || (req.path == kRegisterPath && config_.open_registration));
  if (!hashes) return Handle(req);
  // The request is captured by value because the job may run after the caller's copy is gone. The
  // captured this pointer means Routes must outlive its queued jobs.
  if (req.path != kLoginPath) return Deferred{[this, req] { return Handle(req); }};
  auto in = decodeBody<api::LoginRequest>(req);
  if (!in) return ErrorReply(in.error(), req);
  auto hold = holdLogin(req, in->email);
  if (!hold) return ErrorReply(hold.error(), req);
  // std::function needs a copyable closure, hence the shared_ptr around a hold that can't be
  // copied itself. If the job is dropped without running, destroying the last copy forgives the
  // charge.
  return Deferred{[this, req, in = std::move(*in), hold = std::move(*hold)] {
    auto r = login(in, *hold);
    return r ? std::move(*r) : ErrorReply(r.error(), req);
  }};
}

// Built directly rather than through ErrorReply, so this function counts no refusal in the
// metrics. It asks the client to retry after one second.
HttpReply Routes::BusyReply() const {
  HttpReply r = jsonReply(api::ErrorBody{"server_busy", "服务端繁忙，请稍后再试"}, 503);
  r.retry_after = 1;
  return r;
}

// Matches paths from the most specific cases down to the device routes. A known path with the
// wrong method gives 405, an unknown path 404. The string views point into req, which must stay
// alive throughout the call.
base::Result<HttpReply> Routes::dispatch(const HttpRequest& req) {
  const std::string_view path = req.path;
  const std::string_view m = req.method;

  // Looked up first, so a web asset takes precedence over an endpoint with the same path.
  if (const WebAsset* asset = FindWebAsset(path)) {
    if (m != "GET") return base::fail(methodNotAllowed());
    return pageReply(*asset);
  }
  if (path == "/healthz") {
    if (m != "GET") return base::fail(methodNotAllowed());
    return HttpReply{200, "text/plain; charset=utf-8", "ok\n"};
  }
  if (path == "/metrics") {
    if (m != "GET") return base::fail(methodNotAllowed());
    // One call supplies both session counts, so pending and active come from the same reading.
    const auto sessions = relay_.Sessions();
    return HttpReply{200, std::string(Metrics::kContentType),
                     metrics_.Render({control_.Count(), sessions.pending, sessions.active})};
  }
  if (path == "/api/v1/client/latest") {
    if (m != "GET") return base::fail(methodNotAllowed());
    if (config_.latest_version.empty()) return base::fail(Refuse(404, "not_found", "没有可用的版本信息"));
    std::string url = config_.latest_url;
    if (url.empty() && !config_.latest_file.empty()) {
      // A configured latest_url wins. Otherwise the link is built from the Host header, with the
      // listen setting standing in when there is none, and the scheme follows whether a TLS
      // certificate is configured.
      const std::string host = req.host.empty() ? config_.listen : req.host;
      url = (config_.tls_cert.empty() ? "http://" : "https://") + host + downloadPath(config_.latest_file);
    }
    return jsonReply(api::Latest{config_.latest_version, url, config_.latest_notes});
  }
  // Compares the request path with the escaped form without decoding it, so a client must use the
  // same escapes as downloadPath. Only the configured file and its signature match; the client's
  // text never becomes a file system path. Other names fall through to 404.
  if (!config_.latest_file.empty() && path.starts_with(kDownloadPrefix)) {
    const std::string file = downloadPath(config_.latest_file);
    if (path == file || path == file + ".sig") {
      if (m != "GET") return base::fail(methodNotAllowed());
      return fileReply(path == file ? config_.latest_file : config_.latest_file + ".sig");
    }
  }
  if (path == kRegisterPath) {
    if (m != "POST") return base::fail(methodNotAllowed());
    if (!config_.open_registration)
      return base::fail(Refuse(403, "registration_closed", "本服务端不开放注册"));
    auto in = decodeBody<api::RegisterRequest>(req);
    if (!in) return base::fail(in.error());
    // This server sends no mail, so accounts it registers count as verified.
    auto user = accounts_.CreateUser(in->email, in->password, in->nickname, true);
    if (!user) return base::fail(user.error());
    return jsonReply(toApi(*user));
  }
  // Reached by a POST when Handle is called directly, as Route takes POST logins itself. That is
  // why the hold is taken here too, and why one login isn't charged twice. The hold lives until
  // login has returned, then forgives or keeps the charge.
  if (path == kLoginPath) {
    if (m != "POST") return base::fail(methodNotAllowed());
    auto in = decodeBody<api::LoginRequest>(req);
    if (!in) return base::fail(in.error());
    auto hold = holdLogin(req, in->email);
    if (!hold) return base::fail(hold.error());
    return login(*in, **hold);
  }
  if (path == "/api/v1/auth/logout") {
    if (m != "POST") return base::fail(methodNotAllowed());
    if (auto r = accounts_.Logout(req.authorization); !r) return base::fail(r.error());
    // The content type is cleared because HttpReply defaults to JSON and a 204 has no body.
    return HttpReply{.status = 204, .content_type = "", .body = ""};
  }
  if (path == "/api/v1/connect/resolve") {
    if (m != "POST") return base::fail(methodNotAllowed());
    const base::TimePoint start = clock_.now();
    auto r = resolve(req);
    // Recorded for refused and failed attempts as well as successful ones.
    metrics_.Resolved(clock_.now() - start);
    return r;
  }

  constexpr std::string_view kDevices = "/api/v1/devices";
  // The prefix also lets "/api/v1/devicesX" through; the later check that rest begins with a slash
  // turns it into a 404.
  if (!path.starts_with(kDevices)) return base::fail(notFound());
  const std::string_view rest = path.substr(kDevices.size());
  // Joins the stored row with the live state of the control hub, asked afresh for each device.
  // resolve fills the same structure by hand, so a field added here is needed there too.
  auto toDevice = [&](const DeviceRow& d) {
    return api::Device{d.id,
                       d.device_uid,
                       d.code,
                       d.alias,
                       d.os,
                       control_.Online(d.id),
                       static_cast<std::int8_t>(d.status),
                       Rfc3339(d.last_seen)};
  };

  if (rest.empty()) {
    if (m == "GET") {
      // Credentials are checked before the body is decoded, so a caller without a valid token
      // learns nothing about its body. The flags are combined to accept either kind of token.
      auto caller = accounts_.Authenticate(req.authorization, kAccessToken | kDeviceToken);
      if (!caller) return base::fail(caller.error());
      auto list = accounts_.Devices(*caller);
      if (!list) return base::fail(list.error());
      api::DeviceList out;
      for (const auto& d : *list) out.devices.push_back(toDevice(d));
      return jsonReply(out);
    }
    if (m == "POST") {
      auto caller = accounts_.Authenticate(req.authorization, kAccessToken | kDeviceToken);
      if (!caller) return base::fail(caller.error());
      auto in = decodeBody<api::BindRequest>(req);
      if (!in) return base::fail(in.error());
      auto dev = accounts_.BindDevice(*caller, BindInput{in->device_uid, in->alias, in->os, in->os_version});
      if (!dev) return base::fail(dev.error());
      return jsonReply(toDevice(*dev));
    }
    return base::fail(methodNotAllowed());
  }
  // Both "/self" routes must stand before the id parsing below, which would read "self" as a bad
  // id and answer 404.
  if (rest == "/self") {
    if (m != "PATCH") return base::fail(methodNotAllowed());
    auto caller = accounts_.Authenticate(req.authorization, kDeviceToken);
    if (!caller) return base::fail(caller.error());
    auto in = decodeBody<api::AliasRequest>(req);
    if (!in) return base::fail(in.error());
    auto dev = accounts_.RenameSelf(*caller, in->alias);
    if (!dev) return base::fail(dev.error());
    return jsonReply(toDevice(*dev));
  }
  if (rest == "/self/password") {
    if (m != "POST") return base::fail(methodNotAllowed());
    auto caller = accounts_.Authenticate(req.authorization, kDeviceToken);
    if (!caller) return base::fail(caller.error());
    // The device comes from the token and no body is read, so a device can only make a password
    // for itself on this route.
    auto pw = accounts_.CreatePassword(*caller, caller->device_id, 0, 0, "random");
    if (!pw) return base::fail(pw.error());
    return jsonReply(
        api::Password{pw->id, pw->ptype, pw->password, pw->valid_hours, Rfc3339(pw->expires_at), ""});
  }
  // /{id}/token and /{id}/passwords
  if (rest.size() < 2 || rest[0] != '/') return base::fail(notFound());
  // Searches from 1 to skip the leading slash. For "/42/token" it finds 3: the id text is "42" and
  // the action "/token". "/42" has no second slash and goes to unbind, while "/42/token/x" leaves
  // an action that matches neither name.
  const auto slash = rest.find('/', 1);
  if (slash == std::string_view::npos) return unbind(req, rest.substr(1));
  const auto id = parseId(rest.substr(1, slash - 1));
  const std::string_view action = rest.substr(slash);
  // Checked before the method, so a bad id or action is a 404 whichever method was used.
  if (!id || (action != "/token" && action != "/passwords")) return base::fail(notFound());
  if (m != "POST") return base::fail(methodNotAllowed());
  if (action == "/token") {
    // Takes an access token only: a device token can't be used to issue another one.
    auto caller = accounts_.Authenticate(req.authorization, kAccessToken);
    if (!caller) return base::fail(caller.error());
    auto in = decodeBody<api::TokenRequest>(req);
    if (!in) return base::fail(in.error());
    auto tok = accounts_.IssueDeviceToken(*caller, *id, in->label);
    if (!tok) return base::fail(tok.error());
    // The older tokens are revoked: a channel opened with one of them ends too,
    // on whichever server holds it.
    control_.CloseEverywhere(*id);
    return jsonReply(api::DeviceToken{tok->token, Rfc3339(tok->expires_at), tok->ttl_days});
  }
  auto caller = accounts_.Authenticate(req.authorization, kAccessToken | kDeviceToken);
  if (!caller) return base::fail(caller.error());
  auto in = decodeBody<api::PasswordRequest>(req);
  if (!in) return base::fail(in.error());
  auto pw = accounts_.CreatePassword(*caller, *id, in->length, in->valid_hours, in->ptype);
  if (!pw) return base::fail(pw.error());
  return jsonReply(
      api::Password{pw->id, pw->ptype, pw->password, pw->valid_hours, Rfc3339(pw->expires_at), ""});
}

// A login counts as failed from its start, so that attempts still waiting for a
// hasher count too; it is forgiven unless kept, when it succeeds or never ran.
struct Routes::FailureHold {
  // Charges nothing itself: holdLogin must already have taken both counters, since the destructor
  // gives both back.
  FailureHold(AttemptLimits& l, std::string a, std::string k)
      : limits(l), address(std::move(a)), account(std::move(k)) {}
  ~FailureHold() {
    if (kept) return;
    limits.login_address.Forgive(address);
    limits.login_account.Forgive(account);
  }
  // A copy would forgive the same attempt twice.
  FailureHold(const FailureHold&) = delete;
  FailureHold& operator=(const FailureHold&) = delete;

  // A reference, so the limits must outlive every hold, including those captured in jobs still
  // queued.
  AttemptLimits& limits;
  const std::string address, account;
  // Set by login alone, when the credentials are refused with 401.
  bool kept = false;
};

base::Result<std::shared_ptr<Routes::FailureHold>> Routes::holdLogin(const HttpRequest& req,
                                                                     std::string_view email) {
  std::string address = AddressKey(req.remote_ip), account = accountKey(email);
  // Take gives zero when the attempt may go on, and otherwise the time to wait. If the address is
  // refused, the account counter isn't touched.
  if (const base::Duration wait = limits_.login_address.Take(address); wait > base::Duration::zero())
    return base::fail(RefuseTooMany(wait));
  if (const base::Duration wait = limits_.login_account.Take(account); wait > base::Duration::zero()) {
    // Gives back the address charge just taken, because no hold exists yet to do it. Without this,
    // attempts on a blocked account would also use up the allowance of the address.
    limits_.login_address.Forgive(address);
    return base::fail(RefuseTooMany(wait));
  }
  return std::make_shared<FailureHold>(limits_, std::move(address), std::move(account));
}

// The caller owns the hold and must keep it alive until this returns; what happens here only
// decides whether its destructor forgives.
base::Result<HttpReply> Routes::login(const api::LoginRequest& in, FailureHold& hold) {
  auto login = accounts_.Login(in.email, in.password);
  if (!login) {
    // Only a 401 stays charged. Other errors, such as a database failure, leave kept false, so a
    // user isn't locked out for a fault of the server.
    if (const Refusal* r = base::find<Refusal>(login.error()); r && r->status == 401) hold.kept = true;
    return base::fail(login.error());
  }
  return jsonReply(api::Auth{login->access_token, login->expires_in, toApi(login->user)});
}

// Checks the device code and password, opens a relay session, tells the agent, and returns what
// the controller needs to connect. Unlike a login, it asks the limits first and records a failure
// only after the check has failed.
base::Result<HttpReply> Routes::resolve(const HttpRequest& req) {
  auto in = decodeBody<api::ResolveRequest>(req);
  if (!in) return base::fail(in.error());
  const std::string ip_key = AddressKey(req.remote_ip);
  // Keyed by the canonical code, so spellings that reduce to the same code share one counter.
  const std::string code_key = CanonicalDeviceCode(in->device_code).substr(0, kMaxKeyBytes);
  const base::Duration wait =
      std::max(limits_.connect_address.RetryAfter(ip_key), limits_.connect_code.RetryAfter(code_key));
  if (wait > base::Duration::zero()) return base::fail(RefuseTooMany(wait));

  auto target = accounts_.CheckConnect(in->device_code, in->password);
  if (!target) {
    // Failures with 403 or 404 count against both the address and the code; other errors don't.
    if (const Refusal* r = base::find<Refusal>(target.error()); r && (r->status == 403 || r->status == 404)) {
      limits_.connect_address.Failed(ip_key);
      limits_.connect_code.Failed(code_key);
    }
    return base::fail(target.error());
  }

  const DeviceRow& dev = target->device;
  // Read once, so the TURN expiry and the policy times rest on the same moment.
  const std::int64_t t = now();
  const auto created = relay_.Create(dev.id, in->client_uid);
  if (!created) return base::fail(created.error());

  std::string turn_user = config_.turn_user, turn_pass = config_.turn_pass;
  // With a shared secret, fixed TURN credentials give way to ones made for this session. The user
  // name holds the expiry and the session id: at 1700000000, session "abc" gets "1700086400:abc".
  // The credential is derived from that name, so the secret itself isn't sent.
  if (!config_.turn_urls.empty() && !config_.turn_secret.empty()) {
    turn_user = fmt::format("{}:{}", t + 24 * 3600, created->session_id);
    turn_pass = TurnCredential(config_.turn_secret, turn_user);
  }
  api::Session out;
  out.session_id = created->session_id;
  out.token = created->token;
  out.expires_in = seconds(config_.pair_timeout);
  if (!config_.stun_urls.empty()) out.ice_servers.push_back(api::ICEServer{config_.stun_urls, "", ""});
  if (!config_.turn_urls.empty())
    out.ice_servers.push_back(api::ICEServer{config_.turn_urls, turn_user, turn_pass});
  // The same key goes into the reply and the agent's notice, so both ends hold it. Without p2p it
  // stays empty on both sides.
  if (config_.p2p()) out.p2p_key = NewP2PKey();

  const auto& lim = config_.policy;
  const auto& f = config_.features;
  // Filled by position: the order of the values must follow the order of the fields in api::Policy
  // and api::Features, and swapping two of the same type would still compile.
  out.policy = api::Policy{
      target->owner.plan,
      lim.max_width,
      lim.max_height,
      lim.max_fps,
      lim.max_bitrate_kbps,
      1,
      api::Features{f.clipboard, f.remote_lock, f.hotkeys_basic, f.hotkeys_custom, f.file_transfer,
                    f.file_max_bytes, f.multi_monitor, f.privacy_screen, f.virtual_display, f.session_record},
      t,
      t + 24 * 3600};
  out.relay_bitrate_kbps = lim.max_bitrate_kbps;
  out.password_remaining_seconds = target->password_remaining_seconds;

  // The agent's side of the same session. It repeats the limits and ICE settings given to the
  // controller, so a change to one must be carried to the other.
  wire::Incoming notice;
  notice.session_id = created->session_id;
  notice.device_id = dev.id;
  notice.controller_ip = req.remote_ip;
  notice.expires_in = out.expires_in;
  notice.bitrate_kbps = lim.max_bitrate_kbps;
  notice.max_width = lim.max_width;
  notice.max_height = lim.max_height;
  notice.max_fps = lim.max_fps;
  notice.p2p_key = out.p2p_key;
  notice.stun_urls = config_.stun_urls;
  notice.turn_urls = config_.turn_urls;
  // Credentials are sent only along with TURN URLs, matching the ICE server list in the reply.
  if (!config_.turn_urls.empty()) {
    notice.turn_user = turn_user;
    notice.turn_pass = turn_pass;
  }
  // An agent that can't be notified doesn't fail the request: the reply is still 200, with
  // agent_notified false.
  out.agent_notified = control_.Notify(dev.id, notice);
  out.device = api::Device{dev.id,
                           dev.device_uid,
                           dev.code,
                           dev.alias,
                           dev.os,
                           control_.Online(dev.id),
                           static_cast<std::int8_t>(dev.status),
                           Rfc3339(dev.last_seen)};
  log_.Info("resolve: device {} for {}, agent {}", dev.id, req.remote_ip,
            out.agent_notified ? "notified" : "offline");
  return jsonReply(out);
}

// DELETE /api/v1/devices/{id}: the account unbinds one of its devices, as the
// `device remove` command does.
base::Result<HttpReply> Routes::unbind(const HttpRequest& req, std::string_view id_text) {
  // Checks run in the order id, method, token, owner, so a malformed id is a 404 even for a DELETE
  // without credentials.
  const auto id = parseId(id_text);
  if (!id) return base::fail(notFound());
  if (req.method != "DELETE") return base::fail(methodNotAllowed());
  auto caller = accounts_.Authenticate(req.authorization, kAccessToken);
  if (!caller) return base::fail(caller.error());
  auto dev = accounts_.Device(*id);
  if (!dev) return base::fail(dev.error());
  // Another account's device is answered as if there were none.
  if (dev->user_id != caller->user_id) return base::fail(Refuse(404, "device_not_found", "设备不存在"));
  if (auto r = admin_.RemoveDevice(*id); !r) return base::fail(r.error());
  log_.Info("unbind: device {} by its account {}", *id, caller->user_id);
  return HttpReply{.status = 204, .content_type = "", .body = ""};
}

// The device is taken from the token, never from the query. The greeting is encoded here, so the
// socket side only has to send it.
std::variant<AgentGrant, HttpReply> Routes::AuthorizeAgent(const HttpRequest& req) {
  auto caller = accounts_.Authenticate(req.authorization, kDeviceToken);
  if (!caller) return ErrorReply(caller.error(), req);
  auto dev = accounts_.Device(caller->device_id);
  if (!dev) return ErrorReply(dev.error(), req);
  wire::Hello hello;
  hello.device_id = dev->id;
  hello.device_code = dev->code;
  hello.alias = dev->alias;
  hello.server_time = Rfc3339(now());
  hello.heartbeat = seconds(config_.ping_interval);
  return AgentGrant{dev->id, wire::Encode(hello)};
}

// The two roles prove themselves differently. A host shows its device token, and the relay hub is
// given the device id behind it; a controller's bearer token goes straight to the hub with the
// session id, without passing through accounts_.
std::variant<RelayGrant, HttpReply> Routes::AuthorizeRelay(const HttpRequest& req) {
  const std::string role = QueryValue(req.query, "role");
  const std::string session_id = QueryValue(req.query, "session_id");
  if (session_id.empty()) return ErrorReply(Refuse(400, "invalid_request", "缺少 session_id"), req);
  if (role == "host") {
    auto caller = accounts_.Authenticate(req.authorization, kDeviceToken);
    if (!caller) return ErrorReply(caller.error(), req);
    auto s = relay_.JoinHost(session_id, caller->device_id);
    if (!s) return ErrorReply(s.error(), req);
    return RelayGrant{std::move(*s), Role::kHost};
  }
  if (role == "controller") {
    std::optional<std::int64_t> device_id;
    if (const std::string d = QueryValue(req.query, "device_id"); !d.empty()) {
      // Leaving device_id out is allowed, but a value that doesn't parse is refused rather than
      // treated as absent.
      device_id = parseId(d);
      if (!device_id) return ErrorReply(Refuse(400, "invalid_request", "device_id 无效"), req);
    }
    auto s = relay_.JoinController(session_id, BearerToken(req.authorization), device_id,
                                   QueryValue(req.query, "client_uid"));
    if (!s) return ErrorReply(s.error(), req);
    return RelayGrant{std::move(*s), Role::kController};
  }
  return ErrorReply(Refuse(400, "invalid_request", "role 须为 host 或 controller"), req);
}

}  // namespace orbivane::server
