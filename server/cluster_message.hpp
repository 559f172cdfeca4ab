// What servers sharing one database say to each other through PostgreSQL's
// NOTIFY: a notice to hand to a device's control channel, the answer to it, and
// "close this channel, the device has connected elsewhere", and the notices of
// notices.hpp for every server. One line of fields, then (for a deliver) its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbivane::server {

struct ClusterMessage {
  enum class Kind { kDeliver, kAck, kDrop, kNotice };
  Kind kind = Kind::kDeliver;
  std::uint64_t request = 0;   // deliver, ack: pairs the answer with its question
  std::string reply_to;        // deliver: the asking server's channel name
  std::int64_t device_id = 0;  // deliver, drop; notice: its subject
  std::uint64_t channel = 0;   // drop: which of the device's connections
  bool delivered = false;      // ack
  std::string text;            // deliver; notice: its kind (a-z and "_")
};

// NOTIFY takes payloads shorter than this.
constexpr std::size_t kMaxClusterMessage = 7999;

std::string EncodeClusterMessage(const ClusterMessage& m);
// Nothing for anything that is not a whole, well-formed message.
std::optional<ClusterMessage> DecodeClusterMessage(std::string_view text);

// A PostgreSQL channel name: 1 to 63 of a-z, 0-9 and "_", starting with a letter.
bool ValidChannelName(std::string_view name);

}  // namespace orbivane::server
