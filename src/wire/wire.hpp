// Messages of the agent's control channel. Each is one WebSocket text message
// holding a JSON object whose member `t` names its kind.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::wire {

inline constexpr std::string_view kKindHello = "hello";
inline constexpr std::string_view kKindIncoming = "incoming";
inline constexpr std::string_view kKindPing = "ping";
inline constexpr std::string_view kKindPong = "pong";

// The server's keep-alive and the agent's answer to it, byte for byte (the answer
// also goes out as the payload of a pong control frame: kPongPayload).
inline constexpr std::string_view kPingMessage = R"({"t":"ping"})";
inline constexpr std::string_view kPongMessage = R"({"t":"pong"})";
inline constexpr std::string_view kPongPayload = "pong";

// The server's greeting after the upgrade.
struct Hello {
  std::string t{kKindHello};
  std::int64_t device_id = 0;
  std::string device_code;
  std::string alias;
  std::string server_time;
  std::int64_t heartbeat = 0;
};

// A controller wants a session with this device.
struct Incoming {
  std::string t{kKindIncoming};
  std::string session_id;
  std::int64_t device_id = 0;
  std::string controller_ip;
  std::int64_t expires_in = 0;
  std::int64_t bitrate_kbps = 0;
  std::int64_t max_width = 0;
  std::int64_t max_height = 0;
  std::int64_t max_fps = 0;
  std::string p2p_key;
  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  std::string turn_user;
  std::string turn_pass;
};

constexpr auto json_fields(std::type_identity<Hello>) {
  using namespace base::json;
  return std::tuple{field("t", &Hello::t),
                    field("device_id", &Hello::device_id),
                    field("device_code", &Hello::device_code),
                    field("alias", &Hello::alias),
                    field("server_time", &Hello::server_time),
                    field("heartbeat", &Hello::heartbeat)};
}

constexpr auto json_fields(std::type_identity<Incoming>) {
  using namespace base::json;
  return std::tuple{field("t", &Incoming::t),
                    field("session_id", &Incoming::session_id),
                    field("device_id", &Incoming::device_id),
                    field("controller_ip", &Incoming::controller_ip),
                    field("expires_in", &Incoming::expires_in),
                    field("bitrate_kbps", &Incoming::bitrate_kbps),
                    field("max_width", &Incoming::max_width),
                    field("max_height", &Incoming::max_height),
                    field("max_fps", &Incoming::max_fps),
                    field("p2p_key", &Incoming::p2p_key, kOmitEmpty),
                    field("stun_urls", &Incoming::stun_urls, kOmitEmpty),
                    field("turn_urls", &Incoming::turn_urls, kOmitEmpty),
                    field("turn_user", &Incoming::turn_user, kOmitEmpty),
                    field("turn_pass", &Incoming::turn_pass, kOmitEmpty)};
}

// The kind (`t`) of a control message; fails when the text is not a JSON object or
// its `t` is not a text. A missing `t` gives "".
base::Result<std::string> Kind(std::string_view message);

std::string Encode(const Hello& msg);
std::string Encode(const Incoming& msg);

// Members the text lacks stay empty; members the record does not have are ignored.
base::Result<Hello> DecodeHello(std::string_view message);
base::Result<Incoming> DecodeIncoming(std::string_view message);

}  // namespace orbivane::wire
