// The server's storage: accounts, devices, tokens, connection passwords and
// notices, in an SQLite file (WAL, so that the admin commands may write while the
// server runs) or in a PostgreSQL database that several servers share. Times are
// Unix seconds.
//
// Methods run the same "?" SQL on both (see database.hpp); each takes one
// connection for its whole run with `auto db = Connection();` and calls no other
// method while it holds it. SQLite has one connection, PostgreSQL a pool.
#pragma once

#include "base/error.hpp"
#include "server/database.hpp"

#include <array>
#include <cstdint>
#include <memory>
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

// One row of the notices table (notices.hpp).
struct NoticeRow {
  std::int64_t id = 0;
  std::string kind;
  std::int64_t subject = 0;
  std::int64_t created_at = 0;
};

// A bearer credential found by its hash: whose it is and until when.
struct TokenRow {
  Digest hash{};
  std::int64_t owner = 0;  // user id (access token) or device id (device token)
  std::int64_t expires_at = 0;
};

class Store {
 public:
  // target: see OpenDatabase. Creates the schema or brings it up to date.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& target, std::size_t connections = 8);

  Dialect dialect() const { return pool_.dialect(); }
  // Where the data lives, for the log.
  const std::string& Describe() const { return describe_; }
  // A connection for the caller's own SQL (as the methods here take theirs).
  base::Result<ConnectionPool::Lease> Connection() { return pool_.Acquire(); }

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

  // For the admin commands: every account and every device, by id.
  base::Result<std::vector<UserRow>> Users();
  base::Result<std::vector<DeviceRow>> AllDevices();
  // Sets the account's password hash and ends its logins (its access tokens) in one
  // step; false when there is no such account.
  base::Result<bool> SetPasswordHash(std::int64_t user_id, const std::string& hash);
  // Deletes the device with its tokens and connection password; false when there
  // was none.
  base::Result<bool> RemoveDevice(std::int64_t device_id);
  // Deletes the account with its logins and devices in one step; the removed
  // devices' ids, or nullopt when there was no such account.
  base::Result<std::optional<std::vector<std::int64_t>>> RemoveUser(std::int64_t user_id);

  // The notices table. Ids only grow, also across pruning.
  base::Result<std::int64_t> AddNotice(const std::string& kind, std::int64_t subject, std::int64_t now);
  // At most limit notices with an id above after_id, oldest first.
  base::Result<std::vector<NoticeRow>> NoticesAfter(std::int64_t after_id, int limit);
  // The newest notice's id, 0 when there is none.
  base::Result<std::int64_t> LastNoticeId();
  base::Result<void> DeleteNoticesBefore(std::int64_t created_at);

 private:
  Store(Database first, ConnectionPool::Opener open, std::size_t connections, std::string describe)
      : pool_(std::move(first), std::move(open), connections), describe_(std::move(describe)) {}
  template <class BindFn>
  base::Result<std::vector<DeviceRow>> devices(const char* sql, BindFn bind);
  base::Result<std::optional<TokenRow>> token(const char* sql, const Digest& hash);

  ConnectionPool pool_;
  const std::string describe_;
};

}  // namespace orbivane::server
