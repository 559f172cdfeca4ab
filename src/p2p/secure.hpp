// The sealed packets of the direct path: AES-256-GCM with a fresh random nonce per
// packet, a one-byte packet type and a strictly increasing sequence number.
//
//   "RDP2" | seq (8, big-endian) | nonce (12) | GCM(type ‖ payload) | tag (16)
//
// The magic and the sequence number are the additional authenticated data.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace orbivane::p2p {

extern const base::ErrorId ErrInvalidKey;  // "p2p_key 无效"
extern const base::ErrorId ErrNotPacket;   // "不是 P2P 数据包"
extern const base::ErrorId ErrDecrypt;     // "P2P 包解密失败"
extern const base::ErrorId ErrReplay;      // "重放或乱序包已丢弃"

// Packet types (the first plaintext byte).
inline constexpr std::uint8_t kPacketPunch = 0x50;      // 'P'
inline constexpr std::uint8_t kPacketAnswer = 0x41;     // 'A'
inline constexpr std::uint8_t kPacketKeepalive = 0x4B;  // 'K'
inline constexpr std::uint8_t kPacketData = 0x44;       // 'D'
inline constexpr std::uint8_t kPacketHandshake = 0x48;  // 'H'
inline constexpr std::uint8_t kPacketFragment = 0x46;   // 'F': a piece of a session frame
inline constexpr std::uint8_t kPacketResend = 0x4E;     // 'N': fragments asked for again

// A sealed packet is this much longer than its payload.
inline constexpr std::size_t kSealOverhead = 41;

struct Opened {
  std::uint8_t type = 0;
  base::Bytes payload;
};

class Cipher;

// key: standard Base64 of 32 bytes, blanks around it allowed.
base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key);

// Seal and Open may be called from several threads at once.
class Cipher {
 public:
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  base::Result<base::Bytes> Seal(std::uint8_t type, std::span<const std::uint8_t> payload);
  // Rejects every packet numbered at or below the last one opened (no reordering window).
  base::Result<Opened> Open(std::span<const std::uint8_t> packet);

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key);
  explicit Cipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbivane::p2p
