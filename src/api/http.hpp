// The program's HTTP client: TLS with normal certificate checks, redirects followed,
// an overall time-out per request, cancellation by a context and the system's proxies:
// on Linux those of the standard environment variables (http_proxy, https_proxy,
// all_proxy, no_proxy), on Windows those of the system's settings.
#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbivane::api {

// What every caller of the REST API uses.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(20);

struct HTTPRequest {
  std::string Method;
  std::string URL;
  // Sent in this order; a header with an empty value is left out.
  std::vector<std::pair<std::string, std::string>> Header;
  // Without one, POST, PUT and PATCH send an empty body and other methods none.
  std::optional<std::string> Body;
};

// A request for method and url; fails when the method is not an HTTP token or the URL
// does not parse. An unsupported scheme is only refused when the request is sent.
base::Result<HTTPRequest> NewHTTPRequest(std::string_view method, std::string_view url);

struct HTTPResponse {
  int Status = 0;
  std::string Body;
  // The body went on past the limit (or the sink stopped it); the rest was not read.
  bool Truncated = false;
  // The body broke off (time-out, cancelled context, lost connection) after the status
  // had arrived; Body holds what came before.
  std::optional<base::Error> BodyError;
};

// Receives the answer body piece by piece; false stops the transfer, which is then
// not an error (the response has Truncated set).
using BodySink = std::function<bool(std::string_view chunk)>;

struct HTTPOptions {
  // For the whole request: connecting, redirects and the body included. Zero: none.
  base::Duration Timeout = kRequestTimeout;
  // Redirects followed before the request fails; 0 returns 3xx answers as they are.
  int MaxRedirects = 10;
};

// A cheap handle: copies share the options and a small pool of idle connections. One
// client (and its copies) may be used from any number of threads at once; each request
// runs on the calling thread.
class HTTPClient {
 public:
  HTTPClient();  // the default options
  explicit HTTPClient(HTTPOptions options);

  // Sends req and keeps at most max_body bytes of the answer body; the transfer stops
  // there. Fails when no answer arrived: refused connection, DNS, TLS, a bad header
  // value, too many redirects, time-out, or ctx ending (the error then wraps ctx's
  // error). A cancelled ctx ends the request at once.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req, std::size_t max_body) const;
  // The same, handing the body to sink instead of keeping it.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req, const BodySink& sink) const;

  const HTTPOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orbivane::api
