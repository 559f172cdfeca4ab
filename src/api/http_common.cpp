/*
 * Checks requests before they are sent, compares and trims header text, and phrases errors as
 * method, quoted URL and reason. The Do overload at the end collects the answer body in memory by
 * handing a size-limited sink to the other Do, which runs the transfer. No state is held between
 * calls.
 */
#include "api/http_common.hpp"

#include "base/text.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace orbivane::api {

namespace detail {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only, so the result does not depend on the locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimBlanks(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Empty or all-blank text ends here; substr would throw with npos as its start.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool hasHeader(const HTTPRequest& req, std::string_view name) {
  return std::any_of(req.Header.begin(), req.Header.end(),
                     [&](const auto& h) { return iequal(h.first, name); });
}

base::Error requestError(const HTTPRequest& req, std::string_view reason) {
  return base::Error(fmt::format("{} {}: {}", req.Method, base::quote(req.URL), reason));
}

base::Error requestError(const HTTPRequest& req, base::Error cause) {
  return base::wrapf(std::move(cause), "{} {}: {}", req.Method, base::quote(req.URL));
}

std::optional<base::Error> checkRequest(const HTTPRequest& req) {
  if (!isToken(req.Method)) return requestError(req, "invalid method");
  for (const auto& [name, value] : req.Header) {
    if (!isToken(name)) return requestError(req, fmt::format("invalid header name {}", base::quote(name)));
    // The explicit length keeps the NUL in the set; without it the literal would end there.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return requestError(req, fmt::format("invalid header value for {}", base::quote(name)));
    }
  }
  return std::nullopt;
}

}  // namespace detail

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req,
                                          std::size_t max_body) const {
  std::string body;
  const BodySink keep = [&](std::string_view chunk) {
    // Cannot wrap, as body never outgrows max_body. With a limit of 5 and 3 bytes kept, a chunk of
    // 4 is cut to 2 and stops the transfer, while a chunk of 2 fits and does not.
    const std::size_t room = max_body - body.size();
    if (chunk.size() > room) {
      body.append(chunk.substr(0, room));
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = Do(ctx, req, keep);
  if (resp) resp->Body = std::move(body);
  return resp;
}

}  // namespace orbivane::api
