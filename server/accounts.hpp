// Accounts, devices, their credentials and connection passwords: the rules on top
// of the store. Failures that the client should see are refusals (refusal.hpp).
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/config.hpp"
#include "server/store.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::server {

// Who sent a request: an account (access token) or one of its devices (device token).
struct Caller {
  std::int64_t user_id = 0;
  std::int64_t device_id = 0;  // 0 for an access token
};

enum TokenKinds : unsigned { kAccessToken = 1, kDeviceToken = 2 };

struct LoginResult {
  std::string access_token;
  std::int64_t expires_in = 0;
  UserRow user;
};

struct IssuedToken {
  std::string token;
  std::int64_t expires_at = 0;
  std::int64_t ttl_days = 0;
};

struct IssuedPassword {
  std::int64_t id = 0;
  std::string ptype;
  std::string password;
  std::int64_t valid_hours = 0;
  std::int64_t expires_at = 0;
};

struct ConnectTarget {
  DeviceRow device;
  UserRow owner;
  std::int64_t password_remaining_seconds = 0;
};

struct BindInput {
  std::string device_uid;
  std::string alias;
  std::string os;
  std::string os_version;
};

class Accounts {
 public:
  static constexpr std::int64_t kAccessTokenSeconds = 7 * 24 * 3600;
  // A login keeps the account's newest few access tokens, so that signing in on
  // one more place (the client logs in only to bind) leaves the others signed in.
  static constexpr int kAccessTokensKept = 5;
  static constexpr std::int64_t kDeviceTokenDays = 365;
  // A new device token revokes the device's older ones.
  static constexpr int kDeviceTokensKept = 1;
  static constexpr int kPasswordLength = 8;
  static constexpr int kPasswordHours = 24;

  Accounts(Store& store, const Config& config, base::Clock& clock)
      : store_(store), config_(config), clock_(clock) {}

  base::Result<UserRow> CreateUser(std::string_view email, std::string_view password,
                                   std::string_view nickname, bool verified);
  base::Result<LoginResult> Login(std::string_view email, std::string_view password);
  // Sets the account's password and ends its logins; refused with 404
  // user_not_found when there is no such account.
  base::Result<UserRow> SetPassword(std::string_view email, std::string_view password);
  // The caller behind an "Authorization: Bearer ..." value, if its token is of one
  // of the allowed kinds and has not expired.
  base::Result<Caller> Authenticate(std::string_view authorization, unsigned kinds);
  // Revokes the access token of an Authorization value.
  base::Result<void> Logout(std::string_view authorization);

  base::Result<DeviceRow> BindDevice(const Caller& caller, const BindInput& in);
  base::Result<IssuedToken> IssueDeviceToken(const Caller& caller, std::int64_t device_id,
                                             std::string_view label);
  // length 0 and valid_hours 0 take the defaults.
  base::Result<IssuedPassword> CreatePassword(const Caller& caller, std::int64_t device_id,
                                              std::int64_t length, std::int64_t valid_hours,
                                              std::string_view ptype);
  base::Result<DeviceRow> RenameSelf(const Caller& caller, std::string_view alias);
  base::Result<std::vector<DeviceRow>> Devices(const Caller& caller);
  base::Result<DeviceRow> Device(std::int64_t device_id);

  // Checks a device code and its connection password.
  base::Result<ConnectTarget> CheckConnect(std::string_view device_code, std::string_view password);

 private:
  std::int64_t now() const;
  base::Result<DeviceRow> ownDevice(const Caller& caller, std::int64_t device_id);
  const std::string& dummyHash();

  Store& store_;
  const Config& config_;
  base::Clock& clock_;
  std::once_flag dummy_once_;
  std::string dummy_hash_;
};

// A device code as people type it, without the blanks and dashes between groups.
std::string CanonicalDeviceCode(std::string_view typed);

// The bearer token of an Authorization value ("" when there is none).
std::string_view BearerToken(std::string_view authorization);

}  // namespace orbivane::server
