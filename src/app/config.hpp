// The per-user configuration file agent.json, the sealing of the device token kept in
// it, and the small facts that describe this machine (device uid, host name, OS text).
#pragma once

#include "buildinfo/buildinfo.hpp"

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orbivane::app {

// The service's own address; the help text, the login page and the configuration
// default all use this one value.
inline constexpr std::string_view kDefaultServer = buildinfo::DefaultServer;

// $XDG_CONFIG_HOME/Orbivane/agent.json (~/.config/Orbivane/agent.json); makes the
// folder (0700) every time.
base::Result<std::filesystem::path> configPath();

// The persisted configuration. In memory DeviceToken is always the clear token; only
// the file holds it sealed.
struct config {
  std::string Server;
  std::string DeviceToken;
  std::int64_t DeviceID = 0;
  std::string DeviceUID;
  std::string Email;
  std::string Alias;
  bool ClipboardSync = false;

  friend bool operator==(const config&, const config&) = default;
};

// Marks a device_token value that is sealed; anything else is a clear token written by
// an older version.
inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

// Where the sealing key lives and the machine id it is bound to. A value, so tests can
// point it at a throw-away folder and pretend to be another machine.
struct tokenSealer {
  std::filesystem::path keyFile;
  std::string machineID;
};

// The sealer of this machine for the configuration file configFile: device.key beside
// it, and the id from /etc/machine-id (else /var/lib/dbus/machine-id, else empty).
tokenSealer machineSealer(const std::filesystem::path& configFile);

// The loaded sealing key with the machine id bound in as additional data.
struct tokenKey {
  std::array<std::uint8_t, 32> bytes{};
  std::string machineID;
};

// The key for opening tokens: nothing when the key file is missing, unreadable or not
// exactly 32 bytes (sealed tokens then cannot be opened). On Windows, where DPAPI keeps
// the key, always a key and no file.
std::optional<tokenKey> readTokenKey(const tokenSealer& sealer);
// The key for sealing: the key file's, or a new random one stored 0600 when there is
// no key file yet. A key file of another size is an error. On Windows no file.
base::Result<tokenKey> ensureTokenKey(const tokenSealer& sealer);

// kSealedPrefix + Base64 of the sealed bytes (app/seal.hpp): on Linux nonce ‖ AES-256-GCM
// ciphertext ‖ tag, on Windows the DPAPI blob.
base::Result<std::string> sealToken(const tokenKey& key, std::string_view token);
// The clear token of a sealed value; nothing when it was sealed under another key or
// machine id, or is damaged.
std::optional<std::string> openToken(const tokenKey& key, std::string_view sealed);

// The file's text into a config. Sealed tokens are opened with key; one that cannot be
// opened leaves DeviceToken empty (the device logs in again). Invalid JSON, an empty
// text included, is the decoder's error.
base::Result<config> decodeConfig(std::string_view text, const std::optional<tokenKey>& key);
// The file's text: all seven keys, two-blank indentation, no line end at the end; a
// non-empty token sealed with key (which it then needs), an empty one written as "".
base::Result<std::string> encodeConfig(const config& cfg, const std::optional<tokenKey>& key);

// A missing file is an empty config; other read errors and undecodable text are errors.
base::Result<config> loadConfig(const std::filesystem::path& path);
base::Result<config> loadConfig(const std::filesystem::path& path, const tokenSealer& sealer);

// Replaces the file as a whole (temporary file, fsync, rename), permission 0600. The
// key file is made on the first save that has a token to seal.
base::Result<void> saveConfig(const std::filesystem::path& path, const config& cfg);
base::Result<void> saveConfig(const std::filesystem::path& path, const config& cfg,
                              const tokenSealer& sealer);

// 32 lowercase hex digits from the system's random source; "uid-<ns since 1970>" when
// that fails.
std::string newDeviceUID();

// The system's host name; "Linux 设备" when it cannot be read or is empty.
std::string hostname();

// "Linux " + the kernel release, e.g. "Linux 6.1.0-18-amd64"; empty when uname fails.
std::string osVersion();

}  // namespace orbivane::app
