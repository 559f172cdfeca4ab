// HTTPClient on WinHTTP in its asynchronous mode. The calling thread starts each step
// of a request (send, answer, the body piece by piece) and waits for the step to
// complete, for the time-out or for the context to end; on the latter two it closes
// the request handle, which aborts the step at once. What the status callback writes
// to is shared with WinHTTP until it reports the handle closed, so a step that
// completes after we gave up touches nothing freed.
//
// What the system does is not redone here:
// - TLS is Schannel, certificates are checked against the Windows store. There is no
//   option for an extra CA (the Linux build has none either); a server whose
//   certificate the store does not trust is refused.
// - The proxy is the one of the system's settings (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY:
//   the user's settings and WPAD), or where that access type is refused the WinHTTP
//   default (netsh winhttp). http_proxy and its kin are not read.
// - User names and passwords in the URL are refused rather than sent.
// Redirects are followed here rather than by WinHTTP, whose rules differ between
// systems (wine's follows neither 303 nor 308 and fails on a 3xx without a Location):
// 301, 302 and 303 turn into a GET without body (HEAD stays), 307 and 308 repeat the
// request, a 3xx without Location is the answer, and a new origin gets no
// Authorization or Cookie.
#include "api/http.hpp"

#include "api/http_common.hpp"
#include "base/text.hpp"

#include <windows.h>
#include <winhttp.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <vector>

namespace orbivane::api {

using detail::checkRequest;
using detail::isToken;
using detail::requestError;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdle = 4;
// How long an idle session (with its connections) is kept for a next request.
constexpr std::chrono::seconds kIdleKept{2};
// The most one read asks for: every body passes through a buffer of this size.
constexpr DWORD kReadChunk = 64 * 1024;

struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring wide(std::string_view s) {
  const int len = static_cast<int>(std::min<std::size_t>(s.size(), INT_MAX));
  if (len == 0) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  const int len = static_cast<int>(std::min<std::size_t>(s.size(), INT_MAX));
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

// ---- URLs -----------------------------------------------------------------------------

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address without its brackets
  INTERNET_PORT port = 0;
  std::string target;  // path and query, as on the request line
  bool userinfo = false;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A control character or a blank: not in any part of a URL.
bool hasBadByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

// The parts of an absolute URL, or why it is none (in curl's words, as on Linux).
std::expected<URLParts, std::string_view> parseURL(std::string_view url) {
  URLParts u;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::unexpected("Bad scheme");
  for (const char c : url.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::unexpected("Bad scheme");
    u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("Unsupported number of slashes following scheme");
  rest.remove_prefix(2);

  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (hasBadByte(authority.substr(0, at))) return std::unexpected("Bad user");
    u.userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  const bool ipv6 = authority.starts_with('[');
  if (ipv6) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("Bad IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected("Port number was not a decimal number between 0 and 65535");
    }
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    port = authority.substr(p + 1);
  }
  if (host.empty()) return std::unexpected("No host part in the URL");
  for (const char c : host) {
    const bool ok = ipv6 ? isHex(c) || c == ':' || c == '.'
                         : isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                               static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return std::unexpected("Bad hostname");
  }
  u.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), isDigit);
    for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    // Port 0 would make WinHTTP pick the scheme's default.
    if (!digits || value == 0 || value > 65535) {
      return std::unexpected("Port number was not a decimal number between 0 and 65535");
    }
    u.port = static_cast<INTERNET_PORT>(value);
  } else {
    u.port = u.scheme == "https" ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  }
  const std::size_t hash = std::min(rest.find('#'), rest.size());
  if (hasBadByte(rest.substr(hash))) return std::unexpected("Bad fragment");
  rest = rest.substr(0, hash);
  const std::size_t query = std::min(rest.find('?'), rest.size());
  if (hasBadByte(rest.substr(0, query))) return std::unexpected("Bad path");
  if (hasBadByte(rest.substr(query))) return std::unexpected("Bad query");
  u.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return u;
}

bool isSchemeOf(std::string_view s) {
  return !s.empty() && isAlpha(s[0]) && std::all_of(s.begin(), s.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// scheme://host[:port], the port only when it is not the scheme's own.
std::string origin(const URLParts& u) {
  std::string s = u.scheme + "://" + (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host);
  const bool own = (u.scheme == "http" && u.port == INTERNET_DEFAULT_HTTP_PORT) ||
                   (u.scheme == "https" && u.port == INTERNET_DEFAULT_HTTPS_PORT);
  if (!own) s += ":" + std::to_string(u.port);
  return s;
}

bool sameOrigin(const URLParts& a, const URLParts& b) {
  return a.scheme == b.scheme && detail::iequal(a.host, b.host) && a.port == b.port;
}

// An absolute path without its "." and ".." segments (RFC 3986, section 5.2.4).
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing = false;  // the path ends in a directory
  for (std::size_t i = 1;;) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view segment = path.substr(i, j - i);
    const bool last = j == path.size();
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing = last;
    } else if (segment == ".") {
      trailing = last;
    } else {
      segments.push_back(segment);
      trailing = false;
    }
    if (last) break;
    i = j + 1;
  }
  std::string out;
  for (const std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

// The URL a Location names, seen from base (RFC 3986, section 5.2).
std::string resolveReference(const URLParts& base, std::string_view ref) {
  ref = ref.substr(0, std::min(ref.find('#'), ref.size()));
  const std::size_t colon = ref.find(':');
  if (colon != std::string_view::npos && colon < ref.find_first_of("/?#") &&
      isSchemeOf(ref.substr(0, colon))) {
    return std::string(ref);
  }
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  const std::string_view target = base.target;
  const std::string_view basePath = target.substr(0, std::min(target.find('?'), target.size()));
  if (ref.empty()) return origin(base) + base.target;
  if (ref.starts_with('?')) return origin(base) + std::string(basePath) + std::string(ref);
  const std::size_t q = std::min(ref.find('?'), ref.size());
  const std::string_view refPath = ref.substr(0, q);
  const std::string path =
      refPath.starts_with('/')
          ? std::string(refPath)
          : std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(refPath);
  return origin(base) + removeDotSegments(path) + std::string(ref.substr(q));
}

// Why the client does not go to u, if it does not.
std::optional<std::string> unusable(const URLParts& u) {
  if (u.scheme != "http" && u.scheme != "https") {
    return fmt::format("Protocol {} not supported", base::quote(u.scheme));
  }
  if (u.userinfo) return "User names and passwords in the URL are not supported";
  return std::nullopt;
}

// ---- errors ---------------------------------------------------------------------------

// The system's text for a WinHTTP (or Windows) error code.
std::string systemText(DWORD code) {
  wchar_t buf[512];
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  const std::string text(base::trim_space(narrow(std::wstring_view(buf, n))));
  if (text.empty()) return fmt::format("WinHTTP error {}", code);
  return fmt::format("{} (WinHTTP error {})", text, code);
}

std::string certificateProblem(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    return "TLS certificate problem: not issued by a trusted authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "TLS certificate problem: made out to another name";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return "TLS certificate problem: expired or not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "TLS certificate problem: revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
    return "TLS certificate problem: revocation could not be checked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE)
    return "TLS certificate problem: not meant for a server";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)
    return "TLS certificate problem: invalid certificate";
  return "TLS handshake failed";
}

// What a failed step saw: its error code and what the callback reported before it.
struct Failure {
  DWORD code = 0;
  DWORD secureFlags = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_*
};

std::string timedOut(Clock::time_point start, std::uint64_t received) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", ms, received);
}

std::string describe(const Failure& f, const URLParts& url, Clock::time_point start, std::uint64_t received) {
  switch (f.code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return fmt::format("Failed to connect to {} port {}: Couldn't connect to server", url.host, url.port);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return fmt::format("Could not resolve host: {}", url.host);
    case ERROR_WINHTTP_TIMEOUT: return timedOut(start, received);
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection to the server broke off";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server's answer is not HTTP";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return certificateProblem(f.secureFlags | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return certificateProblem(f.secureFlags | WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return certificateProblem(f.secureFlags | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return certificateProblem(f.secureFlags | WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED);
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return certificateProblem(f.secureFlags | WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED);
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return certificateProblem(f.secureFlags | WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE);
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return certificateProblem(f.secureFlags | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return certificateProblem(f.secureFlags);
    default: return systemText(f.code);
  }
}

// ---- one request ----------------------------------------------------------------------

// What the status callback of one request and the thread that runs it share. WinHTTP
// holds the reference self from the moment the callback is set until it reports the
// handle closed.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;      // the current step completed
  DWORD error = 0;        // its error; 0: it succeeded
  DWORD bytes = 0;        // what DATA_AVAILABLE or READ_COMPLETE reported
  bool canceled = false;  // the context ended
  DWORD secureFlags = 0;
  std::shared_ptr<Transfer> self;
  // Read by WinHTTP for as long as the request handle lives.
  std::string body;
  // Reads land here; never more than kReadChunk at a time.
  std::vector<char> buffer;

  void complete(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = err;
      bytes = n;
    }
    cv.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* t = reinterpret_cast<Transfer*>(context);
  if (t == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: t->complete(0, 0); break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: t->complete(0, *static_cast<const DWORD*>(info)); break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: t->complete(0, length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      t->complete(static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      std::lock_guard lock(t->mu);
      t->secureFlags |= *static_cast<const DWORD*>(info);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // The last notification: WinHTTP lets go of the transfer (which may free it here).
      std::shared_ptr<Transfer> last = std::move(t->self);
      break;
    }
    default: break;
  }
}

constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HANDLES;

// Sessions are opened asynchronous, with the system's proxy settings.
Handle openSession() {
  Handle s(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  // Systems before Windows 8.1 refuse the access type (wine 8 takes it); theirs is the
  // default one.
  if (!s && GetLastError() == ERROR_INVALID_PARAMETER) {
    s.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  if (!s) return s;
  // Compressed answers, as curl takes them; a system without the option asks for none.
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
  (void)WinHttpSetOption(s.get(), WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  return s;
}

bool setOption(HINTERNET h, DWORD option, DWORD value) {
  return WinHttpSetOption(h, option, &value, sizeof value);
}

// What one request is on one hop of its redirects.
struct Hop {
  URLParts url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> header;
  bool carriesBody = false;
};

bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of the answer on request; nullopt without one.
std::optional<std::string> location(HINTERNET request) {
  // More than any sensible Location; WinHTTP has the header in memory already.
  constexpr DWORD kMaxBytes = 64 * 1024;
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > kMaxBytes) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  std::string out(base::trim_space(narrow(text)));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

base::Result<HTTPRequest> NewHTTPRequest(std::string_view method, std::string_view url) {
  if (!isToken(method)) return base::fail(fmt::format("net/http: invalid method {}", base::quote(method)));
  if (auto u = parseURL(url); !u) return base::fail(fmt::format("parse {}: {}", base::quote(url), u.error()));
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = std::string(url);
  return req;
}

struct HTTPClient::Impl {
  HTTPOptions options;
  detail::IdlePool<Handle> idle{kMaxIdle, kIdleKept};

  Handle take() {
    if (Handle s = idle.take()) return s;
    return openSession();
  }
};

HTTPClient::HTTPClient() : HTTPClient(HTTPOptions{}) {}

HTTPClient::HTTPClient(HTTPOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = options; }

const HTTPOptions& HTTPClient::options() const { return impl_->options; }

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req,
                                          const BodySink& sink) const {
  if (auto bad = checkRequest(req)) return base::fail(std::move(*bad));
  auto parsed = parseURL(req.URL);
  if (!parsed) return base::fail(requestError(req, parsed.error()));
  if (auto why = unusable(*parsed)) return base::fail(requestError(req, *why));
  if (req.Body && req.Body->size() > MAXDWORD)
    return base::fail(requestError(req, "The request body is too large"));
  if (auto err = ctx.err()) return base::fail(requestError(req, *err));

  const HTTPOptions& opt = impl_->options;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (opt.Timeout > base::Duration::zero())
    deadline = start + std::chrono::ceil<Clock::duration>(opt.Timeout);

  Hop hop{std::move(*parsed), req.Method, req.Header, false};
  hop.carriesBody = req.Body || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  const std::string noBody;
  const std::string& body = req.Body ? *req.Body : noBody;

  Handle session = impl_->take();
  if (!session)
    return base::fail(requestError(req, "Cannot start a transfer: " + systemText(GetLastError())));
  Handle connect, request;
  // Each hop has a transfer of its own: WinHTTP lets go of the last one in its own time.
  std::shared_ptr<Transfer> t;
  base::CancelRegistration wake;
  std::uint64_t received = 0;
  DWORD lastCode = 0;  // of the step that failed last

  auto failed = [&](DWORD code) {
    lastCode = code;
    Failure f{code, 0};
    if (t) {
      std::lock_guard lock(t->mu);
      f.secureFlags = t->secureFlags;
    }
    return requestError(req, describe(f, hop.url, start, received));
  };
  // A request handle for the hop, set up up to its first step.
  auto open = [&]() -> std::optional<base::Error> {
    request.reset();
    connect.reset();
    t = std::make_shared<Transfer>();
    if (hop.carriesBody) t->body = body;
    connect.reset(WinHttpConnect(session.get(), wide(hop.url.host).c_str(), hop.url.port, 0));
    if (!connect) return failed(GetLastError());
    request.reset(WinHttpOpenRequest(connect.get(), wide(hop.method).c_str(), wide(hop.url.target).c_str(),
                                     nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     hop.url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failed(GetLastError());
    // Each phase may take what is left of the time-out; the waits below bound their
    // sum. 0: none.
    int limit = 0;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      limit = static_cast<int>(std::clamp<std::int64_t>(left, 1, INT_MAX));
    }
    if (!WinHttpSetTimeouts(request.get(), limit, limit, limit, limit)) return failed(GetLastError());
    if (!setOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS)) {
      return failed(GetLastError());
    }
    std::wstring lines;
    for (const auto& [name, value] : hop.header) {
      if (!value.empty()) lines += wide(name) + L": " + wide(value) + L"\r\n";
    }
    // WinHTTP announces an empty body of POST and PUT only.
    if (hop.carriesBody && t->body.empty()) lines += L"Content-Length: 0\r\n";
    if (!lines.empty() && !WinHttpAddRequestHeaders(request.get(), lines.c_str(), static_cast<DWORD>(-1),
                                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      return failed(GetLastError());
    }
    auto context = reinterpret_cast<DWORD_PTR>(t.get());
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      return failed(GetLastError());
    }
    t->self = t;
    if (WinHttpSetStatusCallback(request.get(), onStatus, kNotifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      t->self.reset();
      return failed(GetLastError());
    }
    wake = ctx.on_cancel([transfer = t] {
      {
        std::lock_guard lock(transfer->mu);
        transfer->canceled = true;
      }
      transfer->cv.notify_all();
    });
    return std::nullopt;
  };
  // Starts one step (a call that completes through the callback) and waits for it; the
  // error that ends the request, if any. Giving up closes the request handle, which
  // aborts the step.
  auto step = [&](auto&& begin) -> std::optional<base::Error> {
    {
      std::lock_guard lock(t->mu);
      t->done = false;
    }
    if (!begin()) return failed(GetLastError());
    std::unique_lock lock(t->mu);
    const auto ready = [&] { return t->done || t->canceled; };
    bool in_time = true;
    if (deadline) {
      in_time = t->cv.wait_until(lock, *deadline, ready);
    } else {
      t->cv.wait(lock, ready);
    }
    const bool canceled = t->canceled;
    const DWORD error = t->error;
    lock.unlock();
    if (canceled || !in_time) {
      request.reset();
      if (canceled) return requestError(req, ctx.err().value_or(base::Error("request aborted")));
      return requestError(req, timedOut(start, received));
    }
    if (error != 0) return failed(error);
    return std::nullopt;
  };
  auto stepBytes = [&] {
    std::lock_guard lock(t->mu);
    return t->bytes;
  };

  HTTPResponse resp;
  bool answered = false;
  std::optional<base::Error> failure;
  for (int redirects = 0; !failure && !answered;) {
    failure = open();
    // WinHTTP may ask for the request to be sent again on the same handle (a kept-alive
    // connection that the server had closed, say).
    for (int sent = 0; !failure; ++sent) {
      lastCode = 0;
      failure = step([&] {
        const auto size = static_cast<DWORD>(t->body.size());
        return WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  size > 0 ? t->body.data() : WINHTTP_NO_REQUEST_DATA, size, size, 0);
      });
      if (!failure) failure = step([&] { return WinHttpReceiveResponse(request.get(), nullptr); });
      if (!failure || lastCode != ERROR_WINHTTP_RESEND_REQUEST || sent >= 2) break;
      failure.reset();
    }
    if (failure) break;
    DWORD status = 0, len = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX)) {
      failure = failed(GetLastError());
      break;
    }
    const auto next = opt.MaxRedirects > 0 && isRedirect(status) ? location(request.get()) : std::nullopt;
    if (!next) {
      resp.Status = static_cast<int>(status);
      answered = true;
      break;
    }
    if (redirects++ >= opt.MaxRedirects) {
      failure = requestError(req, fmt::format("Maximum ({}) redirects followed", opt.MaxRedirects));
      break;
    }
    auto to = parseURL(resolveReference(hop.url, *next));
    if (!to) {
      failure = requestError(req, fmt::format("Redirect to {}: {}", base::quote(*next), to.error()));
      break;
    }
    if (auto why = unusable(*to)) {
      failure = requestError(req, fmt::format("Redirect to {}: {}", base::quote(*next), *why));
      break;
    }
    if (!sameOrigin(hop.url, *to)) {
      std::erase_if(hop.header, [](const auto& h) {
        return detail::iequal(h.first, "Authorization") || detail::iequal(h.first, "Cookie");
      });
    }
    if (status == 301 || status == 302 || status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.carriesBody = false;
    }
    hop.url = std::move(*to);
  }

  if (answered) t->buffer.resize(kReadChunk);
  while (answered && !failure && !resp.Truncated) {
    failure = step([&] { return WinHttpQueryDataAvailable(request.get(), nullptr); });
    if (failure) break;
    const DWORD available = stepBytes();
    if (available == 0) break;
    failure = step([&] {
      return WinHttpReadData(request.get(), t->buffer.data(), std::min(available, kReadChunk), nullptr);
    });
    if (failure) break;
    const DWORD n = stepBytes();
    if (n == 0) break;
    received += n;
    if (!sink(std::string_view(t->buffer.data(), n))) resp.Truncated = true;
  }
  wake.reset();
  // Closed with a body left unread, the request takes its connection along.
  request.reset();
  connect.reset();
  impl_->idle.give(std::move(session));

  if (failure && !answered) return base::fail(std::move(*failure));
  resp.BodyError = std::move(failure);
  return resp;
}

}  // namespace orbivane::api
