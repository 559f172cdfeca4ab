/*
 * Loads and saves the agent's configuration as JSON, with the device token sealed in the file and
 * clear in memory. Loading reads the text, fetches the key if there is one, decodes and then opens
 * the token; a token that cannot be opened becomes empty instead of failing the load. Saving goes
 * the other way and makes the key file first if a token needs it. Loading is thus lenient about
 * the key while saving is strict, so a key problem costs a login but does not put a clear token on
 * disk.
 */
#include "app/config.hpp"

#include "app/config_files.hpp"
#include "app/seal.hpp"
#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

namespace orbivane::app {

// Maps JSON keys to members for both reading and writing. The order here is the order of the keys
// in the saved file, and renaming a key makes values in existing files unreadable.
constexpr auto json_fields(std::type_identity<config>) {
  using namespace base::json;
  return std::tuple{field("server", &config::Server),
                    field("device_token", &config::DeviceToken),
                    field("device_id", &config::DeviceID),
                    field("device_uid", &config::DeviceUID),
                    field("email", &config::Email),
                    field("alias", &config::Alias),
                    field("clipboard_sync", &config::ClipboardSync)};
}

namespace {

namespace fs = std::filesystem;
using detail::createFile;
using detail::machineID;
using detail::replaceFile;

// Generous for seven short values; a larger file is damaged or not ours.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Only ENOENT counts as missing. A file that exists but cannot be read stays an error, so callers
// don't mistake it for a first start.
bool isMissing(const base::Error& err) {
  const auto* e = base::find<base::SysErrno>(err);
  return e != nullptr && e->code == ENOENT;
}

// ---- the sealing key ---------------------------------------------------------

base::Result<tokenKey> keyFromFile(const tokenSealer& sealer, std::string_view data) {
  tokenKey key;
  // Has to come before the copy, which would write past the 32-byte array if the file were longer.
  if (data.size() != key.bytes.size()) {
    return base::fail(base::errorf("设备密钥文件 {} 长度为 {} 字节，应为 {} 字节", sealer.keyFile.string(),
                                   data.size(), key.bytes.size()));
  }
  std::copy(data.begin(), data.end(), key.bytes.begin());
  key.machineID = sealer.machineID;
  return key;
}

base::Result<std::string> readKeyFile(const tokenSealer& sealer) {
  // A little more than a key, so a wrong size is reported as such.
  return base::read_file(sealer.keyFile, 64);
}

}  // namespace

base::Result<fs::path> configPath() {
  auto dir = base::user_config_dir();
  if (!dir) return base::fail(dir.error());
  const auto folder = *dir / "Orbivane";
  if (auto r = base::make_dirs(folder, 0700); !r) return base::fail(r.error());
  return folder / "agent.json";
}

tokenSealer machineSealer(const fs::path& configFile) {
  return tokenSealer{configFile.parent_path() / "device.key", machineID()};
}

// Unlike ensureTokenKey this makes no file, so loading a configuration leaves the key alone.
std::optional<tokenKey> readTokenKey(const tokenSealer& sealer) {
  // Where no key file is used the key bytes stay zero, and the sealing itself relies on the
  // system's own key.
  if (!seal::UsesKeyFile()) return tokenKey{.bytes = {}, .machineID = sealer.machineID};
  auto data = readKeyFile(sealer);
  if (!data) return std::nullopt;
  auto key = keyFromFile(sealer, *data);
  if (!key) return std::nullopt;
  return *key;
}

base::Result<tokenKey> ensureTokenKey(const tokenSealer& sealer) {
  if (!seal::UsesKeyFile()) return tokenKey{.bytes = {}, .machineID = sealer.machineID};
  auto data = readKeyFile(sealer);
  // Only a missing file leads to a new key. Overwriting an unreadable or wrongly sized one would
  // make tokens sealed under the old key impossible to open.
  if (!data && isMissing(data.error())) {
    std::array<std::uint8_t, 32> fresh{};
    if (auto r = base::random_bytes(fresh); !r) return base::fail(r.error());
    auto made = createFile(sealer.keyFile,
                           std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    // Tests for an error only. A result holding false, meaning the file already existed, passes on
    // to the second read.
    if (!made) return base::fail(made.error());
    // Another process may have made one first; then its key counts.
    data = readKeyFile(sealer);
  }
  // Covers both reads: a first one that failed for another reason than a missing file, and the one
  // after creation.
  if (!data) return base::fail(data.error());
  return keyFromFile(sealer, *data);
}

base::Result<std::string> sealToken(const tokenKey& key, std::string_view token) {
  auto sealed = seal::Seal(key, token);
  if (!sealed) return base::fail(sealed.error());
  return std::string(kSealedPrefix) + base::base64_encode(*sealed);
}

std::optional<std::string> openToken(const tokenKey& key, std::string_view sealed) {
  if (!sealed.starts_with(kSealedPrefix)) return std::nullopt;
  auto raw = base::base64_decode(sealed.substr(kSealedPrefix.size()));
  if (!raw) return std::nullopt;
  auto clear = seal::Open(key, *raw);
  if (!clear) return std::nullopt;
  return std::move(*clear);
}

base::Result<config> decodeConfig(std::string_view text, const std::optional<tokenKey>& key) {
  config cfg;
  if (auto r = base::json::unmarshal_into(text, cfg); !r) return base::fail(r.error());
  // A token without the prefix is kept as it was read; the next save seals it.
  if (cfg.DeviceToken.starts_with(kSealedPrefix)) {
    std::optional<std::string> clear;
    if (key) clear = openToken(*key, cfg.DeviceToken);
    cfg.DeviceToken = std::move(clear).value_or("");
  }
  return cfg;
}

base::Result<std::string> encodeConfig(const config& cfg, const std::optional<tokenKey>& key) {
  // Works on a copy, so the caller's config keeps its clear token.
  config out = cfg;
  if (!out.DeviceToken.empty()) {
    if (!key) return base::fail(base::Error("没有设备密钥，无法保存设备令牌"));
    auto sealed = sealToken(*key, out.DeviceToken);
    if (!sealed) return base::fail(sealed.error());
    out.DeviceToken = std::move(*sealed);
  }
  return base::json::serialize_indented(base::json::to_value(out), "  ");
}

base::Result<config> loadConfig(const fs::path& path) { return loadConfig(path, machineSealer(path)); }

base::Result<config> loadConfig(const fs::path& path, const tokenSealer& sealer) {
  auto text = base::read_file(path, kMaxConfigBytes);
  if (!text) {
    if (isMissing(text.error())) return config{};
    return base::fail(text.error());
  }
  // The key is read even if the file holds no sealed token; a key that cannot be had is passed on
  // as nothing, not as an error.
  return decodeConfig(*text, readTokenKey(sealer));
}

base::Result<void> saveConfig(const fs::path& path, const config& cfg) {
  return saveConfig(path, cfg, machineSealer(path));
}

base::Result<void> saveConfig(const fs::path& path, const config& cfg, const tokenSealer& sealer) {
  std::optional<tokenKey> key;
  // With no token to seal, the key stays unset and no key file is made, as for a device that is
  // not logged in.
  if (!cfg.DeviceToken.empty()) {
    auto k = ensureTokenKey(sealer);
    if (!k) return base::fail(k.error());
    key = std::move(*k);
  }
  auto text = encodeConfig(cfg, key);
  // Sealing and encoding are finished before the file is touched, so a failure up to here leaves
  // the old configuration in place.
  if (!text) return base::fail(text.error());
  return replaceFile(path, *text);
}

std::string newDeviceUID() {
  std::array<std::uint8_t, 16> bytes{};
  if (base::random_bytes(bytes)) return base::hex_lower(bytes);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Unlike the random form, this one depends on the clock alone, so two calls that read the same
  // time give the same uid.
  return fmt::format("uid-{}", ns.count());
}

}  // namespace orbivane::app
