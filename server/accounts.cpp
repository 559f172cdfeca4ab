/*
 * Enforces the account and device rules between the request handlers and the store. Login turns an
 * email and password into an access token, Authenticate turns a token back into a Caller, and most
 * device methods take that Caller to decide what may be touched. Tokens and connection passwords
 * are stored only as digests, so their plain text exists just in the result handed back. Rule
 * violations become refusals with a status and code, while store failures are wrapped as internal
 * errors.
 */
#include "server/accounts.hpp"

#include "base/utf.hpp"
#include "server/crypto.hpp"
#include "server/names.hpp"
#include "server/refusal.hpp"

#include <algorithm>

namespace orbivane::server {

namespace {

constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxPasswordBytes = 1024;
// Counted in characters, unlike the byte limits around it: six Chinese characters pass although
// they take 18 bytes in UTF-8.
constexpr std::size_t kMinPasswordChars = 6;
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxUidBytes = 128;
// Nine digits give at most a billion codes, so BindDevice has to be ready to draw again when one
// is taken.
constexpr int kCodeDigits = 9;

// Returns a view into the same buffer, empty when the input is all blanks; the caller must keep
// that buffer alive.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

base::Error badRequest(std::string message) { return Refuse(400, "invalid_request", std::move(message)); }

// Not a refusal: it keeps the cause and only puts "storage: " in front, which separates a failing
// database from a request the client got wrong.
base::Error internal(const base::Error& cause) { return base::wrapf(cause, "storage: {}"); }

// A shape check only. "a@b" passes, since the @ is at 1 and 2 < 3; "a@" fails on 2 < 2 and "@b" on
// at > 0. Comparing with CleanName rejects an address that cleaning would change, instead of
// storing a different one than was typed.
bool plausibleEmail(std::string_view e) {
  const auto at = e.find('@');
  return !e.empty() && e.size() <= kMaxEmailBytes && at != std::string_view::npos && at > 0 &&
         at + 1 < e.size() && e.find_first_of(" \t\r\n") == std::string_view::npos && CleanName(e) == e;
}

base::Result<void> checkPassword(std::string_view password) {
  if (base::count_runes(password) < kMinPasswordChars || password.size() > kMaxPasswordBytes)
    return base::fail(badRequest("密码至少 6 个字符"));
  return {};
}

base::Error deviceNotFound() { return Refuse(404, "device_not_found", "设备不存在"); }

}  // namespace

// The scheme is matched without regard to ASCII case. A bare "Bearer" has 6 bytes after trimming,
// fewer than the 7 of the prefix with its blank, so it yields an empty token. The result points
// into the argument's buffer.
std::string_view BearerToken(std::string_view authorization) {
  authorization = trim(authorization);
  constexpr std::string_view kPrefix = "bearer ";
  if (authorization.size() < kPrefix.size()) return {};
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return {};
  }
  return trim(authorization.substr(kPrefix.size()));
}

// "123 456-789" becomes "123456789". Other characters stay, so a mistyped code simply fails its
// lookup.
std::string CanonicalDeviceCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c != ' ' && c != '-') code.push_back(c);
  }
  return code;
}

std::int64_t Accounts::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
}

// Made on the first login with an unknown email and then shared; call_once lets concurrent logins
// wait for one computation and read the string afterwards without a lock.
const std::string& Accounts::dummyHash() {
  std::call_once(dummy_once_, [this] {
    auto h = HashPassword("orbivane-timing-equaliser");
    if (h) dummy_hash_ = std::move(*h);
  });
  return dummy_hash_;
}

base::Result<UserRow> Accounts::CreateUser(std::string_view email_in, std::string_view password,
                                           std::string_view nickname_in, bool verified) {
  const std::string_view email = trim(email_in);
  if (!plausibleEmail(email)) return base::fail(badRequest("邮箱格式不正确"));
  if (auto r = checkPassword(password); !r) return base::fail(r.error());
  std::string nickname = CleanName(nickname_in);
  if (nickname.size() > kMaxNameBytes) return base::fail(badRequest("昵称太长"));
  if (nickname.empty()) nickname = CleanName(email.substr(0, email.find('@')));

  auto hash = HashPassword(password);
  if (!hash) return base::fail(hash.error());
  UserRow user;
  user.email = email;
  user.nickname = nickname;
  user.password_hash = std::move(*hash);
  user.verified = verified;
  user.plan = config_.plan;
  auto id = store_.AddUser(user, now());
  if (!id) {
    // The store's constraint decides whether the address is free. There is no lookup beforehand,
    // so two simultaneous sign-ups cannot both slip through between a check and the insert.
    if (base::is(id.error(), ErrConstraint)) return base::fail(Refuse(409, "email_taken", "该邮箱已注册"));
    return base::fail(internal(id.error()));
  }
  user.id = *id;
  return user;
}

base::Result<LoginResult> Accounts::Login(std::string_view email_in, std::string_view password) {
  const std::string email(trim(email_in));
  auto user = store_.UserByEmail(email);
  if (!user) return base::fail(internal(user.error()));
  // Unknown accounts cost the same time as known ones.
  const bool ok = *user ? VerifyPassword((*user)->password_hash, password)
                        : (VerifyPassword(dummyHash(), password), false);
  // One answer for an unknown address and a wrong password, so the reply does not tell which
  // addresses have accounts.
  if (!ok) return base::fail(Refuse(401, "invalid_credentials", "邮箱或密码错误"));
  // Comes after the password check, so only someone who knows the password learns that the account
  // is unverified.
  if (!(*user)->verified) return base::fail(Refuse(403, "email_not_verified", "邮箱尚未验证"));

  LoginResult out;
  out.access_token = NewToken();
  out.expires_in = kAccessTokenSeconds;
  out.user = **user;
  // The store gets the digest, never the token itself; Authenticate hashes what the client
  // presents and looks that up.
  const Digest hash = Sha256(out.access_token);
  if (auto r = store_.AddAccessToken(hash, out.user.id, now() + kAccessTokenSeconds); !r)
    return base::fail(internal(r.error()));
  // Runs after the insert so that the new token counts among the five kept: a sixth login pushes
  // out the oldest.
  if (auto r = store_.TrimAccessTokens(out.user.id, hash, kAccessTokensKept); !r)
    return base::fail(internal(r.error()));
  return out;
}

base::Result<UserRow> Accounts::SetPassword(std::string_view email_in, std::string_view password) {
  if (auto r = checkPassword(password); !r) return base::fail(r.error());
  auto user = store_.UserByEmail(std::string(trim(email_in)));
  if (!user) return base::fail(internal(user.error()));
  if (!*user) return base::fail(Refuse(404, "user_not_found", "账号不存在"));
  auto hash = HashPassword(password);
  if (!hash) return base::fail(hash.error());
  auto set = store_.SetPasswordHash((*user)->id, *hash);
  if (!set) return base::fail(internal(set.error()));
  // The account existed a moment ago, so an update that finds no row means it was removed in
  // between.
  if (!*set) return base::fail(Refuse(404, "user_not_found", "账号不存在"));
  (*user)->password_hash = std::move(*hash);
  return **user;
}

// kinds is a bit mask, and with both bits set the access tokens are tried first. No match there
// falls through to the device tokens, and every miss ends in the same 401, whether the token is
// unknown, expired or of a kind not allowed. A store failure is returned at once instead of
// passing for a bad token.
base::Result<Caller> Accounts::Authenticate(std::string_view authorization, unsigned kinds) {
  const std::string_view token = BearerToken(authorization);
  if (token.empty()) return base::fail(Refuse(401, "unauthorized", "缺少令牌"));
  const Digest hash = Sha256(token);
  const std::int64_t t = now();
  if (kinds & kAccessToken) {
    auto row = store_.AccessToken(hash);
    if (!row) return base::fail(internal(row.error()));
    // The expiry second itself no longer counts: a token with expires_at 1000 works at 999 and is
    // refused at 1000.
    if (*row && SameBytes((*row)->hash, hash) && (*row)->expires_at > t) return Caller{(*row)->owner, 0};
  }
  if (kinds & kDeviceToken) {
    auto row = store_.DeviceToken(hash);
    if (!row) return base::fail(internal(row.error()));
    if (*row && SameBytes((*row)->hash, hash) && (*row)->expires_at > t) {
      auto dev = store_.DeviceById((*row)->owner);
      if (!dev) return base::fail(internal(dev.error()));
      // The token names only a device; the account comes from the device's row. If that row is
      // gone, the token is worthless and falls to the 401 below.
      if (*dev) return Caller{(*dev)->user_id, (*dev)->id};
    }
  }
  return base::fail(Refuse(401, "unauthorized", "令牌无效或已过期"));
}

base::Result<void> Accounts::Logout(std::string_view authorization) {
  // Checked first so that an expired token or a device token gets a 401 rather than a logout that
  // appears to succeed.
  if (auto caller = Authenticate(authorization, kAccessToken); !caller) return base::fail(caller.error());
  if (auto r = store_.DeleteAccessToken(Sha256(BearerToken(authorization))); !r)
    return base::fail(internal(r.error()));
  return {};
}

base::Result<DeviceRow> Accounts::BindDevice(const Caller& caller, const BindInput& in) {
  const std::string uid(trim(in.device_uid));
  if (uid.empty() || uid.size() > kMaxUidBytes || CleanName(uid) != uid)
    return base::fail(badRequest("device_uid 无效"));
  const std::string alias = CleanName(in.alias);
  const std::string os = CleanName(in.os), os_version = CleanName(in.os_version);
  if (alias.size() > kMaxNameBytes || os.size() > kMaxNameBytes || os_version.size() > kMaxNameBytes)
    return base::fail(badRequest("设备信息太长"));

  auto existing = store_.DeviceByUid(caller.user_id, uid);
  if (!existing) return base::fail(internal(existing.error()));
  // A device token may refresh its own entry but neither create a device nor touch a sibling.
  // Device id 0 marks an access token, which is free to do both.
  if (caller.device_id != 0 && (!*existing || (*existing)->id != caller.device_id))
    return base::fail(Refuse(403, "forbidden", "设备令牌只能更新它自己的设备"));
  if (*existing) {
    // Binding a known uid again updates its row, keeping the code and id, and skips the device
    // limit. Empty fields leave the stored values alone.
    DeviceRow d = **existing;
    if (!alias.empty()) d.alias = alias;
    if (!os.empty()) d.os = os;
    if (!os_version.empty()) d.os_version = os_version;
    d.last_seen = now();
    if (auto r = store_.UpdateDevice(d); !r) return base::fail(internal(r.error()));
    return d;
  }

  auto count = store_.CountDevices(caller.user_id);
  if (!count) return base::fail(internal(count.error()));
  if (*count >= config_.device_limit)
    return base::fail(
        Refuse(403, "device_limit", fmt::format("设备数量已达上限（{} 台）", config_.device_limit)));

  DeviceRow d;
  d.user_id = caller.user_id;
  d.device_uid = uid;
  d.alias = alias.empty() ? "未命名设备" : alias;
  d.os = os;
  d.os_version = os_version;
  d.status = 1;
  d.created_at = d.last_seen = now();
  // Each round draws a fresh code and lets the store's constraint judge it. After a conflict the
  // uid is looked up again: if a parallel request has bound the same device, its row is the
  // answer; otherwise the code was taken and the next round tries another. Any other store error
  // ends the loop.
  for (int attempt = 0; attempt < 32; ++attempt) {
    d.code = RandomDigits(kCodeDigits);
    auto id = store_.AddDevice(d);
    if (id) {
      d.id = *id;
      return d;
    }
    if (!base::is(id.error(), ErrConstraint)) return base::fail(internal(id.error()));
    // Either the code was taken, or the same device was bound at this very moment.
    auto again = store_.DeviceByUid(caller.user_id, uid);
    if (!again) return base::fail(internal(again.error()));
    if (*again) return **again;
  }
  return base::fail(base::Error("no free device code found"));
}

// A device that is missing and one that belongs to somebody else give the same 404, so ids cannot
// be probed. A device token reaches only its own device: caller {7, 3} asking for device 4 is
// refused even if account 7 owns it.
base::Result<DeviceRow> Accounts::ownDevice(const Caller& caller, std::int64_t device_id) {
  auto dev = store_.DeviceById(device_id);
  if (!dev) return base::fail(internal(dev.error()));
  if (!*dev || (*dev)->user_id != caller.user_id || (caller.device_id != 0 && caller.device_id != device_id))
    return base::fail(deviceNotFound());
  return **dev;
}

base::Result<IssuedToken> Accounts::IssueDeviceToken(const Caller& caller, std::int64_t device_id,
                                                     std::string_view label) {
  const std::string clean_label = CleanName(label);
  if (clean_label.size() > kMaxNameBytes) return base::fail(badRequest("label 太长"));
  auto dev = ownDevice(caller, device_id);
  if (!dev) return base::fail(dev.error());
  IssuedToken out;
  out.token = NewToken();
  out.ttl_days = kDeviceTokenDays;
  const std::int64_t t = now();
  out.expires_at = t + kDeviceTokenDays * 24 * 3600;
  // The keep count goes along with the insert, so issuing a token also retires the device's
  // previous one.
  if (auto r = store_.AddDeviceToken(Sha256(out.token), dev->id, clean_label, t, out.expires_at,
                                     kDeviceTokensKept);
      !r)
    return base::fail(internal(r.error()));
  return out;
}

base::Result<IssuedPassword> Accounts::CreatePassword(const Caller& caller, std::int64_t device_id,
                                                      std::int64_t length, std::int64_t valid_hours,
                                                      std::string_view ptype) {
  // Zero is replaced before the range checks, so it never reaches them; negative values do and are
  // refused.
  if (length == 0) length = kPasswordLength;
  if (valid_hours == 0) valid_hours = kPasswordHours;
  if (length < 6 || length > 32) return base::fail(badRequest("密码长度须在 6 到 32 之间"));
  // The upper bound also keeps the expiry arithmetic small: 720 hours are 2,592,000 seconds.
  if (valid_hours < 1 || valid_hours > 24 * 30) return base::fail(badRequest("有效期须在 1 到 720 小时之间"));
  if (!ptype.empty() && ptype != "random") return base::fail(badRequest("不支持的密码类型"));
  auto dev = ownDevice(caller, device_id);
  if (!dev) return base::fail(dev.error());

  IssuedPassword out;
  out.ptype = "random";
  out.password = RandomPassword(static_cast<int>(length));
  out.valid_hours = valid_hours;
  out.expires_at = now() + valid_hours * 3600;
  PasswordRow row;
  row.device_id = dev->id;
  row.ptype = out.ptype;
  // A fresh salt for each password, stored beside the digest because CheckConnect needs it to
  // recompute the hash.
  row.salt = RandomBytes(16);
  row.hash = PasswordDigest(row.salt, out.password);
  row.valid_hours = out.valid_hours;
  row.expires_at = out.expires_at;
  auto id = store_.ReplacePassword(row);
  if (!id) return base::fail(internal(id.error()));
  out.id = *id;
  return out;
}

base::Result<DeviceRow> Accounts::RenameSelf(const Caller& caller, std::string_view alias_in) {
  const std::string alias = CleanName(alias_in);
  if (alias.empty()) return base::fail(badRequest("设备名称不能为空"));
  if (alias.size() > kMaxNameBytes) return base::fail(badRequest("设备名称太长"));
  // Meant for a device token: its device_id is the device renamed, while an access token would
  // look up id 0.
  auto dev = ownDevice(caller, caller.device_id);
  if (!dev) return base::fail(dev.error());
  dev->alias = alias;
  dev->last_seen = now();
  if (auto r = store_.UpdateDevice(*dev); !r) return base::fail(internal(r.error()));
  return *dev;
}

base::Result<std::vector<DeviceRow>> Accounts::Devices(const Caller& caller) {
  auto list = store_.DevicesOf(caller.user_id);
  if (!list) return base::fail(internal(list.error()));
  return std::move(*list);
}

// Checks existence only, not ownership; whoever calls it must already have settled the right to
// this id.
base::Result<DeviceRow> Accounts::Device(std::int64_t device_id) {
  auto dev = store_.DeviceById(device_id);
  if (!dev) return base::fail(internal(dev.error()));
  if (!*dev) return base::fail(deviceNotFound());
  return **dev;
}

base::Result<ConnectTarget> Accounts::CheckConnect(std::string_view code_in, std::string_view password) {
  const std::string code = CanonicalDeviceCode(code_in);
  if (code.empty() || password.empty()) return base::fail(badRequest("需要设备码和连接密码"));
  // Issued passwords have at most 32 characters, so longer input cannot match and is turned away
  // before any lookup or hashing.
  if (code.size() > 32 || password.size() > 64)
    return base::fail(Refuse(403, "invalid_password", "设备码或密码错误"));
  auto dev = store_.DeviceByCode(code);
  if (!dev) return base::fail(internal(dev.error()));
  if (!*dev) return base::fail(Refuse(404, "device_not_found", "设备码不存在"));
  auto pw = store_.PasswordOf((*dev)->id);
  if (!pw) return base::fail(internal(pw.error()));
  const std::int64_t t = now();
  if (!*pw || !SameBytes(PasswordDigest((*pw)->salt, password), (*pw)->hash))
    return base::fail(Refuse(403, "invalid_password", "连接密码错误"));
  // Tested after the digest, so only someone holding the right password hears that it has expired.
  // It also guarantees that the remaining time returned below is at least one second.
  if ((*pw)->expires_at <= t) return base::fail(Refuse(403, "password_expired", "连接密码已过期"));
  auto owner = store_.UserById((*dev)->user_id);
  if (!owner) return base::fail(internal(owner.error()));
  if (!*owner) return base::fail(Refuse(404, "device_not_found", "设备码不存在"));
  return ConnectTarget{**dev, **owner, (*pw)->expires_at - t};
}

}  // namespace orbivane::server
