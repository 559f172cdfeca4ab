// The server's storage: accounts, devices, tokens and connection passwords in one
// SQLite file (WAL, so that `user add` may write while the server runs). Times are
// Unix seconds. One connection, used by one caller at a time.
#pragma once

#include "base/error.hpp"
#include "server/sqlite.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbivane::server {

using Digest = std::array<std::uint8_t, 32>;

struct UserRow {
  std::int64_t id = 0;
  std::string email;
  std::string nickname;
  std::string password_hash;
  bool verified = false;
  std::string plan;
};

struct DeviceRow {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string device_uid;
  std::string code;
  std::string alias;
  std::string os;
  std::string os_version;
  int status = 1;
  std::int64_t created_at = 0;
  std::int64_t last_seen = 0;
};

struct PasswordRow {
  std::int64_t id = 0;
  std::int64_t device_id = 0;
  std::string ptype;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
  std::int64_t valid_hours = 0;
  std::int64_t expires_at = 0;
};

// A bearer credential found by its hash: whose it is and until when.
struct TokenRow {
  Digest hash{};
  std::int64_t owner = 0;  // user id (access token) or device id (device token)
  std::int64_t expires_at = 0;
};

class Store {
 public:
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Fails with ErrConstraint when the email is taken.
  base::Result<std::int64_t> AddUser(const UserRow& user, std::int64_t now);
  base::Result<std::optional<UserRow>> UserByEmail(const std::string& email);
  base::Result<std::optional<UserRow>> UserById(std::int64_t id);

  base::Result<void> AddAccessToken(const Digest& hash, std::int64_t user_id, std::int64_t expires_at);
  base::Result<std::optional<TokenRow>> AccessToken(const Digest& hash);
  // Deletes the user's access tokens but `newest` and the keep - 1 others that
  // expire last.
  base::Result<void> TrimAccessTokens(std::int64_t user_id, const Digest& newest, int keep);
  base::Result<void> DeleteAccessToken(const Digest& hash);
  // Keeps the device's newest `keep` tokens.
  base::Result<void> AddDeviceToken(const Digest& hash, std::int64_t device_id, const std::string& label,
                                    std::int64_t now, std::int64_t expires_at, int keep);
  base::Result<std::optional<TokenRow>> DeviceToken(const Digest& hash);
  base::Result<void> DeleteExpiredTokens(std::int64_t now);

  // Fails with ErrConstraint when the code or (user, uid) is taken.
  base::Result<std::int64_t> AddDevice(const DeviceRow& device);
  base::Result<std::optional<DeviceRow>> DeviceById(std::int64_t id);
  base::Result<std::optional<DeviceRow>> DeviceByUid(std::int64_t user_id, const std::string& uid);
  base::Result<std::optional<DeviceRow>> DeviceByCode(const std::string& code);
  base::Result<std::vector<DeviceRow>> DevicesOf(std::int64_t user_id);
  base::Result<std::int64_t> CountDevices(std::int64_t user_id);
  base::Result<void> UpdateDevice(const DeviceRow& device);

  // Replaces the device's password in one step; returns the new row's id.
  base::Result<std::int64_t> ReplacePassword(const PasswordRow& password);
  base::Result<std::optional<PasswordRow>> PasswordOf(std::int64_t device_id);

 private:
  explicit Store(Database db) : db_(std::move(db)) {}
  template <class BindFn>
  base::Result<std::vector<DeviceRow>> devices(const char* sql, BindFn bind);
  base::Result<std::optional<TokenRow>> token(const char* sql, const Digest& hash);

  std::mutex mu_;
  Database db_;
};

}  // namespace orbivane::server
