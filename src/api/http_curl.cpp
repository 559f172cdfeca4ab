// HTTPClient on libcurl. Each request runs its easy handle in a multi handle of its
// own, so that the waiting thread can be woken the moment the context ends; idle
// pairs are kept for a moment for the next request (detail::IdlePool).
#include "api/http.hpp"

#include "api/http_common.hpp"
#include "base/text.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>

namespace orbivane::api {

using detail::checkRequest;
using detail::hasHeader;
using detail::iequal;
using detail::isToken;
using detail::requestError;
using detail::trimBlanks;

namespace {

constexpr std::size_t kMaxIdle = 4;
// How long an idle connection is kept for a next request.
constexpr std::chrono::seconds kIdleKept{2};
// Upper bound of one wait for socket activity; a cancellation wakes the wait earlier.
constexpr int kPollMillis = 100;

void globalInit() {
  // Once per process, before any handle exists; a failure shows as a handle that
  // cannot be made.
  [[maybe_unused]] static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
}

struct Pair {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{nullptr, curl_multi_cleanup};
  // Declared last so that it is freed first, as curl asks.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, curl_easy_cleanup};
};

using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// What the callbacks of one transfer share.
struct Exchange {
  CURL* easy = nullptr;
  const base::Context* ctx = nullptr;
  const BodySink* sink = nullptr;
  bool follow = false;
  bool location = false;  // the current header block names a Location
  bool answered = false;  // the final answer's header block is complete
  bool stopped = false;   // the sink stopped the transfer
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim one, or the next one after a redirect.
    x.location = false;
    x.answered = false;
    return len;
  }
  if (x.answered) return len;  // trailers
  line = trimBlanks(line);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
    // curl follows every 3xx that names a Location; the answer after it is the one
    // that counts.
    const bool redirect = x.follow && x.location && code >= 300 && code < 400;
    x.answered = code >= 200 && !redirect;
    return len;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (iequal(line.substr(0, colon), "location") && !trimBlanks(line.substr(colon + 1)).empty()) {
      x.location = true;
    }
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (!x.answered) return len;  // nothing but the final answer's body is kept
  if (!(*x.sink)(std::string_view(data, len))) {
    x.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

base::Result<HTTPRequest> NewHTTPRequest(std::string_view method, std::string_view url) {
  if (!isToken(method)) return base::fail(fmt::format("net/http: invalid method {}", base::quote(method)));
  globalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::fail("net/http: cannot parse URLs");
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::fail(fmt::format("parse {}: {}", base::quote(url), curl_url_strerror(rc)));
  }
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = text;
  return req;
}

struct HTTPClient::Impl {
  HTTPOptions options;
  detail::IdlePool<std::unique_ptr<Pair>> idle{kMaxIdle, kIdleKept};

  std::unique_ptr<Pair> take() {
    if (auto p = idle.take()) return p;
    auto p = std::make_unique<Pair>();
    p->multi.reset(curl_multi_init());
    p->easy.reset(curl_easy_init());
    if (!p->multi || !p->easy) return nullptr;
    return p;
  }

  void give(std::unique_ptr<Pair> p) {
    // Forget this request's options (they point into its stack) but keep the connections.
    curl_easy_reset(p->easy.get());
    idle.give(std::move(p));
  }
};

HTTPClient::HTTPClient() : HTTPClient(HTTPOptions{}) {}

HTTPClient::HTTPClient(HTTPOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = options; }

const HTTPOptions& HTTPClient::options() const { return impl_->options; }

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req,
                                          const BodySink& sink) const {
  globalInit();
  if (auto bad = checkRequest(req)) return base::fail(std::move(*bad));
  Headers headers(nullptr, curl_slist_free_all);
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.Header) {
    if (value.empty()) continue;
    if (!add(name + ": " + value)) return base::fail(requestError(req, "out of memory"));
  }
  // curl would add these of its own accord.
  if (!hasHeader(req, "Expect")) add("Expect:");
  if (!hasHeader(req, "Content-Type")) add("Content-Type:");

  if (auto err = ctx.err()) return base::fail(requestError(req, *err));

  std::unique_ptr<Pair> pair = impl_->take();
  if (!pair) return base::fail(requestError(req, "cannot start a transfer"));
  CURL* h = pair->easy.get();
  CURLM* m = pair->multi.get();
  const HTTPOptions& opt = impl_->options;

  Exchange x;
  x.easy = h;
  x.ctx = &ctx;
  x.sink = &sink;
  x.follow = opt.MaxRedirects > 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, x.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(opt.MaxRedirects, 0)));
  if (opt.Timeout > base::Duration::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(opt.Timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(ms, 0x7FFFFFFF)));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const bool wants_body = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (req.Body || wants_body) {
    const std::string_view b = req.Body ? std::string_view(*req.Body) : std::string_view();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data() != nullptr ? b.data() : "");
    if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  CURLcode result = CURLE_OK;
  std::optional<std::string> multi_failure;
  bool canceled = false;
  if (CURLMcode mc = curl_multi_add_handle(m, h); mc != CURLM_OK) {
    impl_->give(std::move(pair));
    return base::fail(requestError(req, curl_multi_strerror(mc)));
  }
  {
    const base::CancelRegistration wake = ctx.on_cancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        multi_failure = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) break;
      if (ctx.done()) {
        canceled = true;
        break;
      }
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
        multi_failure = curl_multi_strerror(mc);
        break;
      }
    }
  }
  if (!canceled && !multi_failure) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    canceled = result == CURLE_ABORTED_BY_CALLBACK;
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(m, h);
  impl_->give(std::move(pair));

  const bool complete = !canceled && !multi_failure && result == CURLE_OK;
  std::optional<base::Error> failure;
  if (!complete && !x.stopped) {
    if (canceled) {
      failure = requestError(req, ctx.err().value_or(base::Error("request aborted")));
    } else if (multi_failure) {
      failure = requestError(req, *multi_failure);
    } else {
      failure = requestError(req, errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(result));
    }
  }
  if (failure && !x.answered) return base::fail(std::move(*failure));

  HTTPResponse resp;
  resp.Status = static_cast<int>(code);
  resp.Truncated = x.stopped;
  resp.BodyError = std::move(failure);
  return resp;
}

}  // namespace orbivane::api
