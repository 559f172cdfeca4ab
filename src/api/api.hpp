// The client of the server's JSON REST API under /api/v1/: one request routine that
// sends JSON with the program's headers, limits the answer and turns error answers
// into APIError, one operation per endpoint and the records they return.
#pragma once

#include "api/http.hpp"
#include "api/timestamp.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace orbivane::api {

// The User-Agent the program sends.
inline constexpr std::string_view kUserAgent = "orbivane-pc/1.0";
// Answer bodies are read up to this size; the rest is cut off.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// ---- records ------------------------------------------------------------------------
// Members in the order of their JSON keys. Keys an answer lacks leave a member empty;
// keys a record does not have are ignored.

struct User {
  std::int64_t ID = 0;
  std::string Email;
  std::string Nickname;
  std::string Plan;
  friend bool operator==(const User&, const User&) = default;
};
constexpr auto json_fields(std::type_identity<User>) {
  using namespace base::json;
  return std::tuple{field("id", &User::ID), field("email", &User::Email), field("nickname", &User::Nickname),
                    field("plan", &User::Plan)};
}

// A login's result.
struct Auth {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;  // seconds
  api::User User;
  friend bool operator==(const Auth&, const Auth&) = default;
};
constexpr auto json_fields(std::type_identity<Auth>) {
  using namespace base::json;
  return std::tuple{field("access_token", &Auth::AccessToken), field("expires_in", &Auth::ExpiresIn),
                    field("user", &Auth::User)};
}

struct Device {
  std::int64_t ID = 0;
  std::string DeviceUID;
  std::string DeviceCode;
  std::string Alias;
  std::string OS;
  bool Online = false;
  std::int8_t Status = 0;
  friend bool operator==(const Device&, const Device&) = default;
};
constexpr auto json_fields(std::type_identity<Device>) {
  using namespace base::json;
  return std::tuple{field("id", &Device::ID),
                    field("device_uid", &Device::DeviceUID),
                    field("device_code", &Device::DeviceCode),
                    field("alias", &Device::Alias),
                    field("os", &Device::OS),
                    field("online", &Device::Online),
                    field("status", &Device::Status)};
}

// The device's long-lived credential.
struct DeviceToken {
  std::string Token;
  Timestamp ExpiresAt;
  std::int64_t TTLDays = 0;
  friend bool operator==(const DeviceToken&, const DeviceToken&) = default;
};
constexpr auto json_fields(std::type_identity<DeviceToken>) {
  using namespace base::json;
  return std::tuple{field("token", &DeviceToken::Token), field("expires_at", &DeviceToken::ExpiresAt),
                    field("ttl_days", &DeviceToken::TTLDays)};
}

// A connection password.
struct Password {
  std::int64_t ID = 0;
  std::string PType;
  std::string Value;  // the password itself
  std::int64_t ValidHours = 0;
  std::string ExpiresAt;  // as the server wrote it
  std::string Warning;
  friend bool operator==(const Password&, const Password&) = default;
};
constexpr auto json_fields(std::type_identity<Password>) {
  using namespace base::json;
  return std::tuple{field("id", &Password::ID),
                    field("ptype", &Password::PType),
                    field("password", &Password::Value),
                    field("valid_hours", &Password::ValidHours),
                    field("expires_at", &Password::ExpiresAt),
                    field("warning", &Password::Warning)};
}

// The plan's switches.
struct Features {
  bool Clipboard = false;
  bool RemoteLock = false;
  bool HotkeysBasic = false;
  bool HotkeysCustom = false;
  bool FileTransfer = false;
  std::int64_t FileMaxBytes = 0;
  bool MultiMonitor = false;
  bool PrivacyScreen = false;
  bool VirtualDisplay = false;
  bool SessionRecord = false;
  friend bool operator==(const Features&, const Features&) = default;
};
constexpr auto json_fields(std::type_identity<Features>) {
  using namespace base::json;
  return std::tuple{field("clipboard", &Features::Clipboard),
                    field("remote_lock", &Features::RemoteLock),
                    field("hotkeys_basic", &Features::HotkeysBasic),
                    field("hotkeys_custom", &Features::HotkeysCustom),
                    field("file_transfer", &Features::FileTransfer),
                    field("file_max_bytes", &Features::FileMaxBytes),
                    field("multi_monitor", &Features::MultiMonitor),
                    field("privacy_screen", &Features::PrivacyScreen),
                    field("virtual_display", &Features::VirtualDisplay),
                    field("session_record", &Features::SessionRecord)};
}

// The plan's limits for one session.
struct Policy {
  std::string Plan;
  std::int64_t MaxWidth = 0;
  std::int64_t MaxHeight = 0;
  std::int64_t MaxFPS = 0;
  std::int64_t MaxBitrateKbps = 0;
  std::int64_t MaxConcurrent = 0;
  api::Features Features;
  std::int64_t IssuedAt = 0;
  std::int64_t ExpiresAt = 0;
  friend bool operator==(const Policy&, const Policy&) = default;
};
constexpr auto json_fields(std::type_identity<Policy>) {
  using namespace base::json;
  return std::tuple{field("plan", &Policy::Plan),
                    field("max_width", &Policy::MaxWidth),
                    field("max_height", &Policy::MaxHeight),
                    field("max_fps", &Policy::MaxFPS),
                    field("max_bitrate_kbps", &Policy::MaxBitrateKbps),
                    field("max_concurrent", &Policy::MaxConcurrent),
                    field("features", &Policy::Features),
                    field("issued_at", &Policy::IssuedAt),
                    field("expires_at", &Policy::ExpiresAt)};
}

// A STUN or TURN server for the direct path.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  friend bool operator==(const ICEServer&, const ICEServer&) = default;
};
constexpr auto json_fields(std::type_identity<ICEServer>) {
  using namespace base::json;
  return std::tuple{field("urls", &ICEServer::URLs), field("username", &ICEServer::Username, kOmitEmpty),
                    field("credential", &ICEServer::Credential, kOmitEmpty)};
}

// A resolve's result: the relay session to join as controller.
struct Session {
  std::string SessionID;
  std::string Token;  // bearer token for joining the relay
  std::int64_t ExpiresIn = 0;
  api::Device Device;  // the target device
  api::Policy Policy;
  std::vector<ICEServer> ICEServers;
  std::int64_t RelayBitrateKbps = 0;
  bool AgentNotified = false;
  std::int64_t PasswordRemainingSeconds = 0;
  std::string P2PKey;  // standard Base64 of the direct path's 32-byte key
  friend bool operator==(const Session&, const Session&) = default;
};
constexpr auto json_fields(std::type_identity<Session>) {
  using namespace base::json;
  return std::tuple{field("session_id", &Session::SessionID),
                    field("token", &Session::Token),
                    field("expires_in", &Session::ExpiresIn),
                    field("device", &Session::Device),
                    field("policy", &Session::Policy),
                    field("ice_servers", &Session::ICEServers),
                    field("relay_bitrate_kbps", &Session::RelayBitrateKbps),
                    field("agent_notified", &Session::AgentNotified),
                    field("password_remaining_seconds", &Session::PasswordRemainingSeconds),
                    field("p2p_key", &Session::P2PKey)};
}

// The device list answer.
struct DeviceList {
  std::vector<api::Device> Devices;
  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};
constexpr auto json_fields(std::type_identity<DeviceList>) {
  using namespace base::json;
  return std::tuple{field("devices", &DeviceList::Devices)};
}

// ---- errors -------------------------------------------------------------------------

// An answer with status 300 or above. It travels as the payload of the base::Error that
// call returns (base::find<APIError>(err)), whose text is text().
struct APIError {
  std::int64_t Status = 0;  // the HTTP status, unless the body names another
  std::string Code;         // the server's machine-readable code, possibly empty
  std::string Message;      // the server's message, else the body text or the reason phrase

  // "Message（Code）" when there is a code, else "HTTP Status: Message".
  std::string text() const;
  friend bool operator==(const APIError&, const APIError&) = default;
};
// "Status" has no key of its own: it takes a "status" number by the case-blind match.
constexpr auto json_fields(std::type_identity<APIError>) {
  using namespace base::json;
  return std::tuple{field("Status", &APIError::Status), field("code", &APIError::Code),
                    field("message", &APIError::Message)};
}

// The APIError of an answer with status and body: members the body's JSON object
// holds are taken (a member of the wrong type is skipped); then an empty message
// becomes the body with surrounding blanks removed or, when that is empty, the reason
// phrase of the status.
APIError APIErrorFromAnswer(std::int64_t status, std::string_view body);

// The standard reason phrase of an HTTP status ("Not Found"); "" for an unknown code.
std::string_view StatusText(std::int64_t status);

// ---- the client ---------------------------------------------------------------------

// A record to send as the JSON body, or nullptr for none.
class RequestObject {
 public:
  RequestObject(std::nullptr_t) {}
  template <class T>
  RequestObject(const T* record) {
    if (record != nullptr) body_ = base::json::marshal(*record);
  }
  const std::optional<std::string>& body() const { return body_; }

 private:
  std::optional<std::string> body_;
};

// A record to decode a success answer into, or nullptr for none.
class AnswerObject {
 public:
  AnswerObject(std::nullptr_t) {}
  template <class T>
  AnswerObject(T* record) : record_(record) {
    if (record != nullptr) {
      decode_ = [](std::string_view text, void* r) {
        return base::json::unmarshal_into(text, *static_cast<T*>(r));
      };
    }
  }
  explicit operator bool() const { return decode_ != nullptr; }
  base::Result<void> decode(std::string_view text) const { return decode_(text, record_); }

 private:
  void* record_ = nullptr;
  base::Result<void> (*decode_)(std::string_view, void*) = nullptr;
};

// Holds no mutable state of its own (the HTTP client's idle connections are shared
// safely): one client may be used from several threads at once.
struct Client {
  // The server address without a trailing "/"; requests go to Base + path.
  std::string Base;
  // Every caller keeps the default 20-second time-out.
  HTTPClient HTTP = HTTPClient();
  // The User-Agent.
  std::string Device = std::string(kUserAgent);

  // The request routine. Sends request as JSON to Base + path with Content-Type
  // "application/json", User-Agent Device and, when token is not empty,
  // "Authorization: Bearer token", and reads at most kMaxAnswerBytes of the answer.
  // An answer below 300 is decoded into answer unless its body is empty (a decoding
  // error is wrapped as "服务端返回的不是预期 JSON: ..."); one of 300 or above is
  // returned as an APIError. A request that cannot be sent fails with
  // "连不上服务端 Base：cause".
  base::Result<void> call(const base::Context& ctx, std::string_view method, std::string_view path,
                          std::string_view token, RequestObject request, AnswerObject answer) const;

  base::Result<User> Register(const base::Context& ctx, std::string_view email, std::string_view password,
                              std::string_view nickname) const;
  base::Result<Auth> Login(const base::Context& ctx, std::string_view email, std::string_view password) const;
  base::Result<api::Device> BindDevice(const base::Context& ctx, std::string_view access_token,
                                       std::string_view device_uid, std::string_view alias,
                                       std::string_view os_version) const;
  base::Result<DeviceToken> IssueDeviceToken(const base::Context& ctx, std::string_view access_token,
                                             std::int64_t device_id, std::string_view label) const;
  // token: an access or device token.
  base::Result<Password> CreatePassword(const base::Context& ctx, std::string_view token,
                                        std::int64_t device_id, int valid_hours, int length) const;
  // A new temporary password of the device itself; the previous one stops working.
  base::Result<Password> CreateSelfPassword(const base::Context& ctx, std::string_view device_token) const;
  base::Result<api::Device> RenameSelf(const base::Context& ctx, std::string_view device_token,
                                       std::string_view alias) const;
  base::Result<std::vector<api::Device>> ListDevices(const base::Context& ctx, std::string_view token) const;
  // A device code and temporary password into a relay session.
  base::Result<Session> Resolve(const base::Context& ctx, std::string_view device_code,
                                std::string_view password, std::string_view client_uid) const;
  // The BindDevice request with an empty os_version; the answer is not read.
  base::Result<void> Heartbeat(const base::Context& ctx, std::string_view token, std::string_view device_uid,
                               std::string_view alias) const;
};

// A fresh identifier for one controller connection: 32 lowercase hex digits of
// cryptographic randomness ("uid-<nanoseconds since 1970>" when the source fails).
std::string NewClientUID();

}  // namespace orbivane::api
