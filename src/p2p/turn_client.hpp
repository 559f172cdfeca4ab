// A TURN client (RFC 5766 / RFC 8656) over UDP with long-term credentials: one
// allocation, permissions created on first use and refreshed, Send and Data
// indications, and the allocation refreshed before its lifetime ends.
#pragma once

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/socket.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::p2p {

// One STUN/TURN message, parsed without trusting any length field.
struct StunAttr {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;  // points into the parsed message
};
struct StunMessage {
  std::uint16_t type = 0;  // method and class
  std::array<std::uint8_t, 12> transactionId{};
  std::vector<StunAttr> attrs;
  const StunAttr* Find(std::uint16_t attrType) const;
};
// Checks the header, the cookie, the length and every attribute's bounds.
base::Result<StunMessage> parseStunMessage(std::span<const std::uint8_t> msg);

// Builds one message: attributes in the order added, each padded to 4 bytes.
class StunWriter {
 public:
  StunWriter(std::uint16_t type, std::span<const std::uint8_t, 12> transactionId);
  StunWriter& Add(std::uint16_t attrType, std::span<const std::uint8_t> value);
  StunWriter& AddText(std::uint16_t attrType, std::string_view value);
  StunWriter& AddU32(std::uint16_t attrType, std::uint32_t value);
  StunWriter& AddXorAddr(std::uint16_t attrType, net::Addr4 addr);
  // MESSAGE-INTEGRITY when integrityKey is not empty, then FINGERPRINT when asked.
  base::Bytes Finish(std::span<const std::uint8_t> integrityKey = {}, bool fingerprint = true) &&;

 private:
  base::Bytes buf_;
};

// The long-term credential key: MD5(user ":" realm ":" password).
std::array<std::uint8_t, 16> stunLongTermKey(std::string_view user, std::string_view realm,
                                             std::string_view password);
// m was parsed from raw; false when the attribute is absent or its value is wrong.
bool stunIntegrityOK(std::span<const std::uint8_t> raw, const StunMessage& m,
                     std::span<const std::uint8_t> key);
bool stunFingerprintOK(std::span<const std::uint8_t> raw, const StunMessage& m);
// An XOR-*-ADDRESS value (IPv4 only).
base::Result<net::Addr4> parseStunXorAddr(std::span<const std::uint8_t> value);

// The payload of the error made from a TURN error response.
struct TurnErrorCode {
  int Code = 0;
  std::string Reason;
};

struct TurnClientConfig {
  std::string Server;  // host:port
  std::string User;
  std::string Password;
  base::Duration RTO = std::chrono::milliseconds(400);  // first retransmission time-out
};

class TurnAllocation;

class TurnClient {
 public:
  // Takes over sock; the client is its only user from now on.
  static base::Result<std::unique_ptr<TurnClient>> New(TurnClientConfig cfg, net::UdpSocket sock);
  ~TurnClient();  // Close()
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Starts reading the server's messages on the socket (a thread of its own).
  base::Result<void> Listen();
  // A UDP relayed allocation (401 realm/nonce exchange, 438 stale-nonce retry).
  base::Result<std::unique_ptr<TurnAllocation>> Allocate();
  // Ends the allocation (if any), the reader and the socket.
  void Close();

  struct Impl;

 private:
  explicit TurnClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class TurnAllocation {
 public:
  ~TurnAllocation();  // Close()
  TurnAllocation(const TurnAllocation&) = delete;
  TurnAllocation& operator=(const TurnAllocation&) = delete;

  net::Addr4 RelayedAddr() const;
  // One datagram to peer through the relay; the permission for peer's address is
  // created on first use. Safe from several threads at once.
  base::Result<void> WriteTo(std::span<const std::uint8_t> data, net::Addr4 peer,
                             base::TimePoint deadline = net::kNoDeadline);
  struct Received {
    std::size_t size = 0;
    net::Addr4 from;
  };
  // The next datagram a peer sent through the relay. One reader at a time.
  base::Result<Received> ReadFrom(std::span<std::uint8_t> buf, base::TimePoint deadline = net::kNoDeadline);
  // Releases the allocation (Refresh with lifetime 0); wakes a waiting ReadFrom.
  void Close();

 private:
  friend class TurnClient;
  explicit TurnAllocation(std::shared_ptr<TurnClient::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<TurnClient::Impl> impl_;
};

}  // namespace orbivane::p2p
