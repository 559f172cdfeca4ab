// The publisher's key and detached signatures of client downloads: what clients with
// that public key built in accept as an update (orbivane-server sign -key DIR FILE).
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <span>
#include <string>

namespace orbivane::server {

// The largest file signed or served as a download.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{512} << 20;

struct SigningKey {
  std::string public_key;  // Base64 of the raw 32-byte Ed25519 public key
  bool created = false;    // made just now
};

// DIR/update.key (PEM, permission 0600) and DIR/update.pub (the Base64 public key and a
// line end); whichever is missing is made, DIR included (0700).
base::Result<SigningKey> EnsureSigningKey(const std::filesystem::path& dir);

// Writes FILE.sig: the 64-byte Ed25519 signature of the whole file with DIR's key.
base::Result<std::filesystem::path> SignFile(const std::filesystem::path& dir,
                                             const std::filesystem::path& file);

// "sign -key DIR FILE" (args without the program name); returns the exit code.
int SignMain(std::span<const std::string> args);

}  // namespace orbivane::server
