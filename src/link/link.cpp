/*
 * Turns a configured server address into an open WebSocket connection. Agent, RelayHost and
 * RelayController build a URL with wsURL, escaping the text values of the query, and pass it to
 * dialDescribed. That calls Dial, which splits the URL with parseWsURL and hands the parts to the
 * platform's dialEndpoint. On failure describe replaces or wraps the error according to the HTTP
 * answer, while direct callers of Dial get the plain error and the answer. The functions here
 * share no state.
 */
#include "link/link.hpp"

#include "base/text.hpp"
#include "link/endpoint.hpp"

#include <fmt/core.h>

#include <cctype>

namespace orbivane::link {

std::string wsURL(std::string_view base, std::string_view path) {
  std::string out;
  if (base.starts_with("https://")) {
    out = "wss://";
    out += base.substr(8);
  } else if (base.starts_with("http://")) {
    out = "ws://";
    out += base.substr(7);
  } else {
    out = base;
  }
  out += path;
  return out;
}

DialResult Dial(const base::Context& ctx, std::string_view url, std::string_view token,
                const DialOptions& options) {
  auto ep = detail::parseWsURL(url);
  // A malformed address comes back without an answer, so describe passes its error on unchanged.
  if (!ep) return {base::fail(ep.error()), std::nullopt};
  return detail::dialEndpoint(ctx, *ep, token, options);
}

// The statuses listed get a fixed text that no longer contains err. Others keep err as the cause
// behind the status, so 500 reads "握手失败（HTTP 500）：" followed by the dial's own text.
base::Error describe(const std::optional<Answer>& answer, const base::Error& err) {
  if (!answer) return err;
  switch (answer->status) {
    case 401: return base::Error("鉴权失败（401）：令牌无效或已过期，请重新登录");
    case 403: return base::Error("被拒绝（403）：这条会话不属于该设备，或设备待激活");
    case 404: return base::Error("接口不存在（404）：服务端版本过旧或不支持实时通道");
    case 429: return base::Error("请求过于频繁（429），请稍后重试");
    case 502:
    case 503: return base::errorf("服务端暂不可用（{}），请稍后重试", answer->status);
    default: return base::wrapf(err, "握手失败（HTTP {}）：{}", answer->status);
  }
}

namespace {

base::Result<Conn> dialDescribed(const base::Context& ctx, const std::string& url, std::string_view token,
                                 const DialOptions& options) {
  DialResult r = Dial(ctx, url, token, options);
  if (!r.conn) return base::fail(describe(r.answer, r.conn.error()));
  // The explicit move is needed because r.conn is a member of a local variable, which a return
  // statement would otherwise copy.
  return std::move(r.conn);
}

}  // namespace

base::Result<Conn> Agent(const base::Context& ctx, std::string_view base, std::string_view device_token,
                         const DialOptions& options) {
  return dialDescribed(ctx, wsURL(base, "/api/v1/ws/agent"), device_token, options);
}

base::Result<Conn> RelayHost(const base::Context& ctx, std::string_view base, std::string_view session_id,
                             std::string_view device_token, const DialOptions& options) {
  // Without escaping, a '&' or '#' in the id would start another parameter or cut off the query:
  // "s&1#x" becomes "s%261%23x".
  const std::string path = "/api/v1/ws/relay?role=host&session_id=" + detail::queryEscape(session_id);
  return dialDescribed(ctx, wsURL(base, path), device_token, options);
}

base::Result<Conn> RelayController(const base::Context& ctx, std::string_view base,
                                   std::string_view session_id, std::string_view token,
                                   std::int64_t device_id, std::string_view client_uid,
                                   const DialOptions& options) {
  // device_id goes in as it is, since a decimal number with an optional minus sign needs no
  // escaping.
  const std::string url = fmt::format("{}?role=controller&session_id={}&device_id={}&client_uid={}",
                                      wsURL(base, "/api/v1/ws/relay"), detail::queryEscape(session_id),
                                      device_id, detail::queryEscape(client_uid));
  return dialDescribed(ctx, url, token, options);
}

namespace detail {
namespace {

// Only s is lowered, so prefix must be given in lower case. The cast is needed because tolower is
// undefined for negative char values other than EOF.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Compares plain ASCII ranges instead of using isalnum, so the locale has no say and bytes of
// UTF-8 characters do not count as letters.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool hostNameChars(std::string_view s) {
  for (char c : s) {
    if (!isAlnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Checks the characters, not the form of the address. '%' is let through for a zone, as in
// fe80::1%eth0.
bool ipv6Chars(std::string_view s) {
  for (char c : s) {
    if (!isAlnum(c) && c != ':' && c != '.' && c != '%') return false;
  }
  return true;
}

}  // namespace

base::Result<Endpoint> parseWsURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return base::fail(base::errorf("WebSocket 地址 {} 无效：{}", base::quote(url), why));
  };
  Endpoint ep;
  std::string_view rest;
  if (startsWithNoCase(url, "ws://")) {
    rest = url.substr(5);
  } else if (startsWithNoCase(url, "wss://")) {
    ep.tls = true;
    rest = url.substr(6);
  } else {
    return bad("协议须为 ws 或 wss");
  }

  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("不支持用户信息");

  std::string_view host, port;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("IPv6 地址缺少 ]");
    // The brackets are dropped from host but stay in authority, which is kept as written for the
    // Host header.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("主机后只能跟端口");
      port = after.substr(1);
      hasPort = true;
    }
    if (!ipv6Chars(host)) return bad("主机名含有不允许的字符");
  } else {
    // Splits at the first colon, so "a:b:c" gives the port "b:c", which the digit check below
    // refuses.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    if (!hostNameChars(host)) return bad("主机名含有不允许的字符");
  }
  if (host.empty()) return bad("缺少主机");

  ep.port = ep.tls ? 443 : 80;
  // An empty port, as in "example.com:", keeps the scheme's default.
  if (hasPort && !port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      // Testing value before it grows keeps it at 655359 or less, so a long run of digits cannot
      // overflow. A port such as 65536 passes the loop and is caught by the check after it.
      if (c < '0' || c > '9' || value > 65535) return bad("端口无效");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return bad("端口无效");
    ep.port = static_cast<std::uint16_t>(value);
  }
  ep.host = host;
  ep.authority = authority;

  // The fragment goes first, so the character check covers only what is sent.
  tail = tail.substr(0, tail.find('#'));
  // Unsigned, so that bytes from 0x80 up compare as large values and pass; as negative chars they
  // would count as control characters.
  for (unsigned char c : tail) {
    // Blanks and control characters would break the request line.
    if (c <= 0x20 || c == 0x7f) return bad("路径含有空白或控制字符");
  }
  // A request target must start with '/', so "?q=1" becomes "/?q=1" and an empty tail becomes "/".
  if (tail.empty() || tail.front() == '?') ep.target = "/";
  ep.target += tail;
  return ep;
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // The unsigned value keeps both table indexes within 0 to 15: byte 0xff gives "%FF", where a
      // negative char would index outside kHex.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

}  // namespace detail
}  // namespace orbivane::link
