// The device token's protection at rest, under the kSealedPrefix + Base64 text that
// agent.json keeps in device_token. Internal to app.
//   Linux (seal_linux.cpp):  nonce (12) ‖ AES-256-GCM(token) ‖ tag (16) under the 32
//                            bytes of device.key, the machine id as additional data.
//   Windows (seal_win.cpp):  a DPAPI blob of the user's scope (CryptProtectData); the
//                            system keeps the key, so the tokenKey is not used.
#pragma once

#include "app/config.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orbivane::app::seal {

// Longer tokens are refused: a real one is a few dozen bytes.
inline constexpr std::size_t kMaxTokenBytes = 64 * 1024;

// Whether sealing needs the key file beside agent.json (Linux); without one (Windows)
// any tokenKey, an empty one too, seals and opens.
bool UsesKeyFile();

// The sealed bytes of token. Fails for a token over kMaxTokenBytes ("设备令牌过长: N
// 字节") or when the library fails ("加密设备令牌失败", on Windows with the system's
// reason).
base::Result<base::Bytes> Seal(const tokenKey& key, std::string_view token);

// The clear token, or "设备令牌无法解密: …" saying why: damaged, too short or long,
// sealed under another key or machine id (Linux) or by another user (Windows).
base::Result<std::string> Open(const tokenKey& key, std::span<const std::uint8_t> sealed);

}  // namespace orbivane::app::seal
