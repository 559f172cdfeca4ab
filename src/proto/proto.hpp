// Session frames: every message between host and controller is one self-contained
// binary frame with a 16-byte header ("RD", version 1, type, 12 type-specific bytes)
// and a payload from offset 16. Integers are little-endian.
//
// This header has the header itself, the picture frames, input, capabilities,
// keepalive, key-frame request, P2P signalling and the JSON-bodied frame helpers; the
// other families have their own headers (h264, monitor, clipboard, file, privacy,
// record, vdisplay).
//
// Encoders cannot fail. Decoders check the frame before reading it and return an
// error and no partial result (DecodeCaps excepted, see there).
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "codec/frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace orbivane::proto {

// Frame types (byte 3). 4 and 10 are unused.
inline constexpr std::uint8_t TypeFullFrame = 1;
inline constexpr std::uint8_t TypeTileFrame = 2;
inline constexpr std::uint8_t TypeInput = 3;
inline constexpr std::uint8_t TypeKeepalive = 5;
inline constexpr std::uint8_t TypeKeyframeRequest = 6;
inline constexpr std::uint8_t TypeH264 = 7;
inline constexpr std::uint8_t TypeCaps = 8;
inline constexpr std::uint8_t TypeP2PSignal = 9;
inline constexpr std::uint8_t TypeMonitors = 11;
inline constexpr std::uint8_t TypeMonitorSelect = 12;
inline constexpr std::uint8_t TypeClipboard = 13;
inline constexpr std::uint8_t TypeFileMeta = 14;
inline constexpr std::uint8_t TypeFileData = 15;
inline constexpr std::uint8_t TypeFileEnd = 16;
inline constexpr std::uint8_t TypeFileAck = 17;
inline constexpr std::uint8_t TypePrivacy = 18;
inline constexpr std::uint8_t TypeRecord = 19;
inline constexpr std::uint8_t TypeVDisplay = 20;

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint8_t kMagic0 = 0x52;  // 'R'
inline constexpr std::uint8_t kMagic1 = 0x44;  // 'D'
inline constexpr std::uint8_t kVersion = 1;

// Largest picture or tile coordinate and size a frame can carry (16-bit fields).
inline constexpr int kMaxDimension = 0xFFFF;

// Input kinds (byte 14 of a TypeInput frame).
inline constexpr std::uint8_t InputMouseMove = 1;
inline constexpr std::uint8_t InputMouseButton = 2;
inline constexpr std::uint8_t InputWheel = 3;
inline constexpr std::uint8_t InputKey = 4;

// Building blocks shared by the frame families; not for session code.
namespace detail {
// A fresh frame: the header for type (type-specific bytes zero) and payload zero bytes.
base::Bytes newFrame(std::uint8_t type, std::size_t payload = 0);
bool hasMagic(std::span<const std::uint8_t> frame);
// The payload as text (offset 16 to the end); frame must be at least 16 bytes long.
std::string_view body(std::span<const std::uint8_t> frame);
}  // namespace detail

// The frame's type when it is at least 16 bytes long and starts with the magic; what
// receivers dispatch on. The version is not checked here.
std::optional<std::uint8_t> FrameType(std::span<const std::uint8_t> frame);

// ---- picture frames (types 1 and 2) ------------------------------------------------

struct DecodedFrame {
  std::uint32_t Seq = 0;
  codec::Frame Frame;  // Full for type 1, the tiles for type 2; DirtyRatio is not carried
};

// Type 1 when frame.Full, else type 2 with the tiles in their order.
// Precondition: frame.W, frame.H and every tile's X, Y, W, H are in 0..kMaxDimension,
// there are at most 65535 tiles and every JPEG is shorter than 4 GiB, which the tile
// codec's output always is (checked by assertions in debug builds).
base::Bytes EncodeFrame(const codec::Frame& frame, std::uint32_t seq);
base::Result<DecodedFrame> DecodeFrame(std::span<const std::uint8_t> frame);

// ---- input (type 3) ---------------------------------------------------------------

struct InputEvent {
  std::uint8_t Kind = 0;
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::uint8_t Button = 0;
  bool Down = false;
  std::int16_t Delta = 0;
  std::uint16_t VK = 0;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// Writes only the fields of the kind: 24 bytes for a move, 26 for a button or wheel,
// 19 for a key, the bare header for any other kind.
base::Bytes EncodeInput(std::uint8_t kind, std::int32_t x, std::int32_t y, std::uint8_t button, bool down,
                        std::int16_t delta, std::uint16_t vk);
inline base::Bytes EncodeInput(const InputEvent& e) {
  return EncodeInput(e.Kind, e.X, e.Y, e.Button, e.Down, e.Delta, e.VK);
}
// Fields the kind does not carry stay zero. Neither version nor type is checked: the
// dispatcher already has.
base::Result<InputEvent> DecodeInput(std::span<const std::uint8_t> frame);

// ---- capabilities (type 8) --------------------------------------------------------

inline constexpr std::string_view CodecH264 = "h264";
inline constexpr std::string_view CodecJPEG = "jpeg";

struct Caps {
  std::string Codec;  // CodecH264 or CodecJPEG
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  bool Hardware = false;
  bool P2P = false;
  bool Relay = false;
  // The host cuts frames too large for a datagram into fragments on the direct path
  // (written only when set, so other senders' Caps stay as they were).
  bool Frag = false;

  friend bool operator==(const Caps&, const Caps&) = default;
};
constexpr auto json_fields(std::type_identity<Caps>) {
  using namespace base::json;
  return std::tuple{field("codec", &Caps::Codec),       field("width", &Caps::Width),
                    field("height", &Caps::Height),     field("fps", &Caps::FPS),
                    field("hardware", &Caps::Hardware), field("p2p", &Caps::P2P),
                    field("relay", &Caps::Relay),       field("frag", &Caps::Frag, kOmitEmpty)};
}

base::Bytes EncodeCaps(std::string_view codec, int width, int height, int fps, bool hardware, bool p2p,
                       bool relay);
base::Bytes EncodeCaps(const Caps& c);
// An unknown codec fails with "未知编码 \"vp8\"" and the decoded values still come
// with the error as its payload: base::find<Caps>(result.error()).
base::Result<Caps> DecodeCaps(std::span<const std::uint8_t> frame);

// ---- keepalive (type 5), key-frame request (type 6), P2P signalling (type 9) -------

// seq: the host's next picture sequence number; 0 from the controller.
base::Bytes EncodeKeepalive(std::uint32_t seq);
// The sequence number of a keepalive frame; nullopt for anything else.
std::optional<std::uint32_t> KeepaliveSeq(std::span<const std::uint8_t> frame);

base::Bytes EncodeKeyframeRequest();

// The header followed by the signalling bytes, unchanged.
base::Bytes EncodeP2PSignal(std::span<const std::uint8_t> signal);
// The signalling bytes (a view into frame); nullopt when frame is no P2P signal frame.
std::optional<std::span<const std::uint8_t>> P2PSignalPayload(std::span<const std::uint8_t> frame);

// ---- frames with a JSON body (types 14, 16, 17, 18, 19, 20) -----------------------

// The header with type, then the compact JSON of value. (Our JSON writer cannot fail,
// so the "{}" fallback body never arises.)
template <class T>
base::Bytes encodeJSONFrame(std::uint8_t type, const T& value) {
  const std::string body = base::json::marshal(value);
  base::Bytes out = detail::newFrame(type, body.size());
  std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
  return out;
}

namespace detail {
base::Result<void> checkJSONFrame(std::span<const std::uint8_t> frame, std::uint8_t type);
}  // namespace detail

// Reads the JSON body of a frame of the expected type into target; the JSON reader's
// error is returned unchanged. Members the body lacks keep target's values.
template <class T>
base::Result<void> decodeJSONFrame(std::span<const std::uint8_t> frame, std::uint8_t type, T& target) {
  if (auto r = detail::checkJSONFrame(frame, type); !r) return r;
  return base::json::unmarshal_into(detail::body(frame), target);
}

}  // namespace orbivane::proto
