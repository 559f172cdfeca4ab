// The JSON records of the REST API as the server writes and reads them: answers
// with their members in the client's order, and request bodies.
#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orbivane::server::api {

using base::json::field;
using base::json::kOmitEmpty;

// Has no password member, so an answer built from it cannot carry one.
struct User {
  std::int64_t id = 0;
  std::string email;
  std::string nickname;
  std::string plan;
};
// The std::type_identity parameter is a tag: argument-dependent lookup finds the overload in the
// record's namespace without needing an object. The strings are the JSON names, so renaming a C++
// member leaves the format alone while changing a string alters it. The tuple's order, not the
// struct's, sets the order of the fields.
constexpr auto json_fields(std::type_identity<User>) {
  return std::tuple{field("id", &User::id), field("email", &User::email), field("nickname", &User::nickname),
                    field("plan", &User::plan)};
}

// Nests a complete User, so a field added there appears in this answer as well.
struct Auth {
  std::string access_token;
  std::int64_t expires_in = 0;
  User user;
};
constexpr auto json_fields(std::type_identity<Auth>) {
  return std::tuple{field("access_token", &Auth::access_token), field("expires_in", &Auth::expires_in),
                    field("user", &Auth::user)};
}

// Used in DeviceList and Session too, so a change here alters those answers as well.
struct Device {
  std::int64_t id = 0;
  std::string device_uid;
  // Text and not a number, so leading zeros survive: "0042" stays four characters.
  std::string device_code;
  std::string alias;
  std::string os;
  bool online = false;
  // Holds -128 to 127. Iostreams print this type as a character, so convert it to int before
  // streaming it.
  std::int8_t status = 0;
  std::string last_seen;  // for the management page; the client ignores it
};
constexpr auto json_fields(std::type_identity<Device>) {
  return std::tuple{field("id", &Device::id),
                    field("device_uid", &Device::device_uid),
                    field("device_code", &Device::device_code),
                    field("alias", &Device::alias),
                    field("os", &Device::os),
                    field("online", &Device::online),
                    field("status", &Device::status),
                    field("last_seen", &Device::last_seen)};
}

// Wraps the array in an object, {"devices": [...]}, which leaves room for further members beside
// the list.
struct DeviceList {
  std::vector<Device> devices;
};
constexpr auto json_fields(std::type_identity<DeviceList>) {
  return std::tuple{field("devices", &DeviceList::devices)};
}

struct DeviceToken {
  std::string token;
  // Text here and in Password, but an integer in Policy: the same JSON name has two types, so code
  // for one does not fit the other.
  std::string expires_at;
  std::int64_t ttl_days = 0;
};
constexpr auto json_fields(std::type_identity<DeviceToken>) {
  return std::tuple{field("token", &DeviceToken::token), field("expires_at", &DeviceToken::expires_at),
                    field("ttl_days", &DeviceToken::ttl_days)};
}

// Shares ptype and valid_hours with PasswordRequest under the same names and types; keep the two
// in step.
struct Password {
  std::int64_t id = 0;
  std::string ptype;
  std::string password;
  std::int64_t valid_hours = 0;
  std::string expires_at;
  std::string warning;
};
// No member carries kOmitEmpty, so an empty warning is not marked for leaving out, unlike the
// optional texts of ICEServer.
constexpr auto json_fields(std::type_identity<Password>) {
  return std::tuple{field("id", &Password::id),
                    field("ptype", &Password::ptype),
                    field("password", &Password::password),
                    field("valid_hours", &Password::valid_hours),
                    field("expires_at", &Password::expires_at),
                    field("warning", &Password::warning)};
}

// The flags start as false, so a record that nobody filled in reads as having everything switched
// off.
struct Features {
  bool clipboard = false;
  bool remote_lock = false;
  bool hotkeys_basic = false;
  bool hotkeys_custom = false;
  bool file_transfer = false;
  // The one number among the flags. Its default of 0 has no meaning set here; that is up to the
  // code that reads it.
  std::int64_t file_max_bytes = 0;
  bool multi_monitor = false;
  bool privacy_screen = false;
  bool virtual_display = false;
  bool session_record = false;
};
constexpr auto json_fields(std::type_identity<Features>) {
  return std::tuple{field("clipboard", &Features::clipboard),
                    field("remote_lock", &Features::remote_lock),
                    field("hotkeys_basic", &Features::hotkeys_basic),
                    field("hotkeys_custom", &Features::hotkeys_custom),
                    field("file_transfer", &Features::file_transfer),
                    field("file_max_bytes", &Features::file_max_bytes),
                    field("multi_monitor", &Features::multi_monitor),
                    field("privacy_screen", &Features::privacy_screen),
                    field("virtual_display", &Features::virtual_display),
                    field("session_record", &Features::session_record)};
}

// The limits start at 0 and none is marked kOmitEmpty, so one that was not filled in is a plain 0
// in the record and not a missing value. Set each of them before sending.
struct Policy {
  std::string plan;
  std::int64_t max_width = 0;
  std::int64_t max_height = 0;
  std::int64_t max_fps = 0;
  std::int64_t max_bitrate_kbps = 0;
  std::int64_t max_concurrent = 0;
  Features features;
  // Integers, unlike the textual expires_at of DeviceToken and Password.
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
};
constexpr auto json_fields(std::type_identity<Policy>) {
  return std::tuple{field("plan", &Policy::plan),
                    field("max_width", &Policy::max_width),
                    field("max_height", &Policy::max_height),
                    field("max_fps", &Policy::max_fps),
                    field("max_bitrate_kbps", &Policy::max_bitrate_kbps),
                    field("max_concurrent", &Policy::max_concurrent),
                    field("features", &Policy::features),
                    field("issued_at", &Policy::issued_at),
                    field("expires_at", &Policy::expires_at)};
}

// The member names are those of WebRTC's RTCIceServer, so they must keep their spelling.
struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};
// A STUN server usually needs no login, so its entry can consist of urls alone; a TURN server
// normally needs both other members.
constexpr auto json_fields(std::type_identity<ICEServer>) {
  return std::tuple{field("urls", &ICEServer::urls), field("username", &ICEServer::username, kOmitEmpty),
                    field("credential", &ICEServer::credential, kOmitEmpty)};
}

// Holds the device and the policy by value: they are copies from the moment the answer was built,
// and later changes to the originals do not reach it.
struct Session {
  std::string session_id;
  std::string token;
  std::int64_t expires_in = 0;
  Device device;
  Policy policy;
  std::vector<ICEServer> ice_servers;
  std::int64_t relay_bitrate_kbps = 0;
  // False unless the code that builds the answer sets it.
  bool agent_notified = false;
  std::int64_t password_remaining_seconds = 0;
  std::string p2p_key;  // only when the direct path is configured
};
// Nine of the ten fields are unconditional. Only p2p_key is marked kOmitEmpty, so a reader has to
// cope with its absence.
constexpr auto json_fields(std::type_identity<Session>) {
  return std::tuple{field("session_id", &Session::session_id),
                    field("token", &Session::token),
                    field("expires_in", &Session::expires_in),
                    field("device", &Session::device),
                    field("policy", &Session::policy),
                    field("ice_servers", &Session::ice_servers),
                    field("relay_bitrate_kbps", &Session::relay_bitrate_kbps),
                    field("agent_notified", &Session::agent_notified),
                    field("password_remaining_seconds", &Session::password_remaining_seconds),
                    field("p2p_key", &Session::p2p_key, kOmitEmpty)};
}

// None of the three texts is marked for omission, so an empty one is still part of the record.
struct Latest {
  std::string version;
  std::string url;
  std::string notes;
};
constexpr auto json_fields(std::type_identity<Latest>) {
  return std::tuple{field("version", &Latest::version), field("url", &Latest::url),
                    field("notes", &Latest::notes)};
}

// The code is text, separate from the numeric HTTP status.
struct ErrorBody {
  std::string code;
  std::string message;
};
constexpr auto json_fields(std::type_identity<ErrorBody>) {
  return std::tuple{field("code", &ErrorBody::code), field("message", &ErrorBody::message)};
}

// ---- request bodies ----

struct RegisterRequest {
  // These start out empty and the record checks nothing itself, so the code that uses it must
  // decide which values are required.
  std::string email;
  std::string nickname;
  std::string password;
};
constexpr auto json_fields(std::type_identity<RegisterRequest>) {
  return std::tuple{field("email", &RegisterRequest::email), field("nickname", &RegisterRequest::nickname),
                    field("password", &RegisterRequest::password)};
}

// Uses the same names for email and password as RegisterRequest.
struct LoginRequest {
  std::string email;
  std::string password;
};
constexpr auto json_fields(std::type_identity<LoginRequest>) {
  return std::tuple{field("email", &LoginRequest::email), field("password", &LoginRequest::password)};
}

// The first three members share their names with Device. os_version has no counterpart there, so
// it does not come back in a device answer.
struct BindRequest {
  std::string alias;
  std::string device_uid;
  std::string os;
  std::string os_version;
};
constexpr auto json_fields(std::type_identity<BindRequest>) {
  return std::tuple{field("alias", &BindRequest::alias), field("device_uid", &BindRequest::device_uid),
                    field("os", &BindRequest::os), field("os_version", &BindRequest::os_version)};
}

// A struct for one text keeps the body a JSON object, {"label": "..."}, like the other requests.
struct TokenRequest {
  std::string label;
};
constexpr auto json_fields(std::type_identity<TokenRequest>) {
  return std::tuple{field("label", &TokenRequest::label)};
}

// The numbers are signed and start at 0, so a negative value fits and an explicit 0 looks the same
// as the default. Check the range before using length as a size.
struct PasswordRequest {
  std::int64_t length = 0;
  std::string ptype;
  std::int64_t valid_hours = 0;
};
constexpr auto json_fields(std::type_identity<PasswordRequest>) {
  return std::tuple{field("length", &PasswordRequest::length), field("ptype", &PasswordRequest::ptype),
                    field("valid_hours", &PasswordRequest::valid_hours)};
}

// Uses the same JSON name as Device and BindRequest, so the three must change together.
struct AliasRequest {
  std::string alias;
};
constexpr auto json_fields(std::type_identity<AliasRequest>) {
  return std::tuple{field("alias", &AliasRequest::alias)};
}

// device_code is text as in Device, so the two compare without conversion.
struct ResolveRequest {
  std::string client_uid;
  std::string device_code;
  std::string password;
};
constexpr auto json_fields(std::type_identity<ResolveRequest>) {
  return std::tuple{field("client_uid", &ResolveRequest::client_uid),
                    field("device_code", &ResolveRequest::device_code),
                    field("password", &ResolveRequest::password)};
}

}  // namespace orbivane::server::api
