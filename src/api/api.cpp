/*
 * Implements the operations of the REST client on top of one request routine. An operation packs
 * its arguments into a body record, or sends none, and gives Client::call the method, path, token
 * and a local record to fill. call builds and sends the request, then decodes an answer below 300
 * or turns a higher one into an APIError carried inside a base::Error. Operations pass call's
 * error on unchanged, so a caller can look for the APIError whichever one it used. Client's
 * members are only read here, and no order of calls is imposed.
 */
#include "api/api.hpp"

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>

namespace orbivane::api {

namespace {

// Request bodies: members declared in ascending key order, which is the order they
// are written in.
struct RegisterBody {
  std::string email, nickname, password;
};
// Found by argument-dependent lookup through the record named in type_identity, so this overload
// and the ones below must stay in their record's namespace.
constexpr auto json_fields(std::type_identity<RegisterBody>) {
  using namespace base::json;
  return std::tuple{field("email", &RegisterBody::email), field("nickname", &RegisterBody::nickname),
                    field("password", &RegisterBody::password)};
}

struct LoginBody {
  std::string email, password;
};
constexpr auto json_fields(std::type_identity<LoginBody>) {
  using namespace base::json;
  return std::tuple{field("email", &LoginBody::email), field("password", &LoginBody::password)};
}

struct BindBody {
  std::string alias, device_uid, os, os_version;
};
constexpr auto json_fields(std::type_identity<BindBody>) {
  using namespace base::json;
  return std::tuple{field("alias", &BindBody::alias), field("device_uid", &BindBody::device_uid),
                    field("os", &BindBody::os), field("os_version", &BindBody::os_version)};
}

struct LabelBody {
  std::string label;
};
constexpr auto json_fields(std::type_identity<LabelBody>) {
  using namespace base::json;
  return std::tuple{field("label", &LabelBody::label)};
}

struct PasswordBody {
  std::int64_t length = 0;
  std::string ptype;
  std::int64_t valid_hours = 0;
};
constexpr auto json_fields(std::type_identity<PasswordBody>) {
  using namespace base::json;
  return std::tuple{field("length", &PasswordBody::length), field("ptype", &PasswordBody::ptype),
                    field("valid_hours", &PasswordBody::valid_hours)};
}

struct AliasBody {
  std::string alias;
};
constexpr auto json_fields(std::type_identity<AliasBody>) {
  using namespace base::json;
  return std::tuple{field("alias", &AliasBody::alias)};
}

struct ResolveBody {
  std::string client_uid, device_code, password;
};
constexpr auto json_fields(std::type_identity<ResolveBody>) {
  using namespace base::json;
  return std::tuple{field("client_uid", &ResolveBody::client_uid),
                    field("device_code", &ResolveBody::device_code),
                    field("password", &ResolveBody::password)};
}

base::Error toError(APIError e) {
  // Built before e is moved into the payload, since its strings may be empty afterwards.
  std::string text = e.text();
  return base::Error(std::move(text)).with_payload(std::move(e));
}

}  // namespace

// The code alone decides the form. With one, the status is left out of the text: 401 with code
// invalid_credentials and message x reads "x（invalid_credentials）", and a caller that needs the
// 401 takes it from the record.
std::string APIError::text() const {
  if (!Code.empty()) return fmt::format("{}（{}）", Message, Code);
  return fmt::format("HTTP {}: {}", Status, Message);
}

std::string_view StatusText(std::int64_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Starts from the HTTP status, lets members of the body override it, then fills an empty message.
// For 400 with {"status":418}, Status becomes 418 and Message the whole body, as the body names no
// message. A body that is not a JSON object goes straight to the fallbacks, so "  oops \n" gives
// "oops".
APIError APIErrorFromAnswer(std::int64_t status, std::string_view body) {
  APIError e;
  e.Status = status;
  // Member by member, so that one of the wrong type spoils only itself.
  if (auto v = base::json::parse(body)) {
    if (const base::json::Object* o = v->as_object()) {
      // Each round decodes a one-member object into the same e and keeps what earlier rounds set.
      // For a 409 with {"status":"x","message":"m"} the first round fails and leaves 409, and the
      // second still sets m.
      for (const base::json::Member& m : *o) {
        (void)base::json::from_value(base::json::Value(base::json::Object{m}), e);
      }
    }
  }
  if (e.Message.empty()) e.Message = std::string(base::trim_space(body));
  // Message is still empty here only when the body was blank, so no member can have changed Status
  // and the phrase fits the status received. A status unknown to StatusText leaves Message empty.
  if (e.Message.empty()) e.Message = std::string(StatusText(e.Status));
  return e;
}

// Fails in distinct ways: a request that cannot be built returns its error unchanged before
// anything is sent, a failed exchange is wrapped with the server address, and an undecodable
// answer is wrapped as such. Only an answer of 300 or above yields an APIError.
base::Result<void> Client::call(const base::Context& ctx, std::string_view method, std::string_view path,
                                std::string_view token, RequestObject request, AnswerObject answer) const {
  auto req = NewHTTPRequest(method, Base + std::string(path));
  if (!req) return base::fail(req.error());
  req->Body = request.body();
  // Set even when there is no body, as for ListDevices; the endpoint tests expect it.
  req->Header.emplace_back("Content-Type", "application/json");
  req->Header.emplace_back("User-Agent", Device);
  // Without a token the header is left out altogether, not sent with an empty credential.
  // Register, Login and Resolve rely on this.
  if (!token.empty()) req->Header.emplace_back("Authorization", "Bearer " + std::string(token));

  // Going over the limit is no failure at this point. A success answer cut short then fails to
  // decode, while an error answer still gives a message from the part that was read.
  auto resp = HTTP.Do(ctx, *req, kMaxAnswerBytes);
  // Base fills the first placeholder and the cause the last. The cause stays reachable through the
  // wrap, so base::is still recognises base::ErrCanceled.
  if (!resp) return base::fail(base::wrapf(resp.error(), "连不上服务端 {}：{}", Base));
  // A body that broke off is used as far as it came.
  if (resp->Status < 300) {
    // With no record wanted the body is ignored, even if it is not JSON. An empty body, as with
    // 204, counts as success and leaves the caller's record at its defaults.
    if (answer && !resp->Body.empty()) {
      if (auto r = answer.decode(resp->Body); !r) {
        return base::fail(base::wrapf(r.error(), "服务端返回的不是预期 JSON: {}"));
      }
    }
    return {};
  }
  return base::fail(toError(APIErrorFromAnswer(resp->Status, resp->Body)));
}

base::Result<User> Client::Register(const base::Context& ctx, std::string_view email,
                                    std::string_view password, std::string_view nickname) const {
  // Filled by position, and nickname comes before password here, unlike in the parameters. All are
  // strings, so a swap would compile and send the wrong values.
  const RegisterBody body{std::string(email), std::string(nickname), std::string(password)};
  User out;
  // &body is marshalled while the argument is converted, before call runs, whereas &out is written
  // during the call. On failure out is discarded, even if decoding had begun to fill it.
  if (auto r = call(ctx, "POST", "/api/v1/auth/register", "", &body, &out); !r) return base::fail(r.error());
  return out;
}

base::Result<Auth> Client::Login(const base::Context& ctx, std::string_view email,
                                 std::string_view password) const {
  const LoginBody body{std::string(email), std::string(password)};
  Auth out;
  if (auto r = call(ctx, "POST", "/api/v1/auth/login", "", &body, &out); !r) return base::fail(r.error());
  return out;
}

base::Result<api::Device> Client::BindDevice(const base::Context& ctx, std::string_view access_token,
                                             std::string_view device_uid, std::string_view alias,
                                             std::string_view os_version) const {
  const BindBody body{std::string(alias), std::string(device_uid), ORBIVANE_BIND_OS, std::string(os_version)};
  // Qualified because inside Client the plain name Device means the User-Agent string.
  api::Device out;
  if (auto r = call(ctx, "POST", "/api/v1/devices", access_token, &body, &out); !r)
    return base::fail(r.error());
  return out;
}

base::Result<DeviceToken> Client::IssueDeviceToken(const base::Context& ctx, std::string_view access_token,
                                                   std::int64_t device_id, std::string_view label) const {
  const LabelBody body{std::string(label)};
  DeviceToken out;
  const std::string path = fmt::format("/api/v1/devices/{}/token", device_id);
  if (auto r = call(ctx, "POST", path, access_token, &body, &out); !r) return base::fail(r.error());
  return out;
}

base::Result<Password> Client::CreatePassword(const base::Context& ctx, std::string_view token,
                                              std::int64_t device_id, int valid_hours, int length) const {
  // length leads here but is the last parameter: valid_hours 24 and length 8 go out as
  // {"length":8,"ptype":"random","valid_hours":24}. Swapping the two integers would compile.
  const PasswordBody body{length, "random", valid_hours};
  Password out;
  const std::string path = fmt::format("/api/v1/devices/{}/passwords", device_id);
  if (auto r = call(ctx, "POST", path, token, &body, &out); !r) return base::fail(r.error());
  return out;
}

base::Result<Password> Client::CreateSelfPassword(const base::Context& ctx,
                                                  std::string_view device_token) const {
  Password out;
  if (auto r = call(ctx, "POST", "/api/v1/devices/self/password", device_token, nullptr, &out); !r) {
    return base::fail(r.error());
  }
  return out;
}

base::Result<api::Device> Client::RenameSelf(const base::Context& ctx, std::string_view device_token,
                                             std::string_view alias) const {
  const AliasBody body{std::string(alias)};
  api::Device out;
  if (auto r = call(ctx, "PATCH", "/api/v1/devices/self", device_token, &body, &out); !r) {
    return base::fail(r.error());
  }
  return out;
}

base::Result<std::vector<api::Device>> Client::ListDevices(const base::Context& ctx,
                                                           std::string_view token) const {
  DeviceList out;
  if (auto r = call(ctx, "GET", "/api/v1/devices", token, nullptr, &out); !r) return base::fail(r.error());
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied. An answer without "devices" gives an empty list.
  return std::move(out.Devices);
}

base::Result<Session> Client::Resolve(const base::Context& ctx, std::string_view device_code,
                                      std::string_view password, std::string_view client_uid) const {
  const ResolveBody body{std::string(client_uid), std::string(device_code), std::string(password)};
  Session out;
  if (auto r = call(ctx, "POST", "/api/v1/connect/resolve", "", &body, &out); !r)
    return base::fail(r.error());
  return out;
}

base::Result<void> Client::Heartbeat(const base::Context& ctx, std::string_view token,
                                     std::string_view device_uid, std::string_view alias) const {
  const BindBody body{std::string(alias), std::string(device_uid), ORBIVANE_BIND_OS, ""};
  // With nullptr as the answer, a status below 300 succeeds whatever the body holds; a higher one
  // is still reported as an APIError.
  return call(ctx, "POST", "/api/v1/devices", token, &body, nullptr);
}

std::string NewClientUID() {
  std::array<std::uint8_t, 16> bytes{};
  if (!base::random_bytes(bytes)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The prefix keeps this form apart from the random one, since "u", "i" and "-" are not hex
    // digits.
    return fmt::format("uid-{}", ns.count());
  }
  return base::hex_lower(bytes);
}

}  // namespace orbivane::api
