/*
 * Builds and parses the binary session frames. Encoders obtain a zeroed frame with its header
 * filled in, then store fields at fixed offsets. Decoders confirm the length before each read,
 * then the magic and whatever else they check. Picture and input decoders copy values out, while
 * the P2P payload stays a view into the caller's frame.
 */
#include "proto/proto.hpp"

#include "base/text.hpp"

#include <cassert>

namespace orbivane::proto {

namespace detail {

// Zero filling matters: encoders write just the header bytes their type uses and leave the others
// at 0.
base::Bytes newFrame(std::uint8_t type, std::size_t payload) {
  base::Bytes out(kHeaderSize + payload, 0);
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kVersion;
  out[3] = type;
  return out;
}

// Has its own length test, so it may be called on a frame of any size.
bool hasMagic(std::span<const std::uint8_t> frame) {
  return frame.size() >= 2 && frame[0] == kMagic0 && frame[1] == kMagic1;
}

// On a shorter frame the size subtraction would wrap to a huge length, so callers check the header
// size first. The result shares the frame's memory.
std::string_view body(std::span<const std::uint8_t> frame) {
  return {reinterpret_cast<const char*>(frame.data()) + kHeaderSize, frame.size() - kHeaderSize};
}

base::Result<void> checkJSONFrame(std::span<const std::uint8_t> frame, std::uint8_t type) {
  if (frame.size() < kHeaderSize) return base::fail("帧长度不足");
  if (!hasMagic(frame) || frame[3] != type) return base::fail("帧类型不匹配");
  return {};
}

}  // namespace detail

namespace {

using detail::hasMagic;
using detail::newFrame;

// Called from assertions alone, so under NDEBUG it has no caller and would otherwise draw an
// unused-function warning.
[[maybe_unused]] bool fits16(int v) { return v >= 0 && v <= kMaxDimension; }

// Fills bytes 4 to 13. The last field is the tile count for tile frames and 0 for full pictures.
void putPictureHeader(base::Bytes& out, std::uint32_t seq, int w, int h, std::uint16_t last) {
  assert(fits16(w) && fits16(h));
  base::store_le32(&out[4], seq);
  base::store_le16(&out[8], static_cast<std::uint16_t>(w));
  base::store_le16(&out[10], static_cast<std::uint16_t>(h));
  base::store_le16(&out[12], last);
}

// Needs 4 + jpeg.size() writable bytes at p; the callers reserve them when sizing the frame.
void putJPEG(std::uint8_t* p, const base::Bytes& jpeg) {
  assert(jpeg.size() <= 0xFFFFFFFFu);
  base::store_le32(p, static_cast<std::uint32_t>(jpeg.size()));
  std::copy(jpeg.begin(), jpeg.end(), p + 4);
}

}  // namespace

std::optional<std::uint8_t> FrameType(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize || !hasMagic(frame)) return std::nullopt;
  return frame[3];
}

base::Bytes EncodeFrame(const codec::Frame& frame, std::uint32_t seq) {
  if (frame.Full) {
    base::Bytes out = newFrame(TypeFullFrame, 4 + frame.JPEG.size());
    putPictureHeader(out, seq, frame.W, frame.H, 0);
    putJPEG(&out[kHeaderSize], frame.JPEG);
    return out;
  }
  assert(frame.Tiles.size() <= 0xFFFF);
  std::size_t payload = 0;
  // A tile record is four 16-bit fields, a 32-bit length and the JPEG. Tiles of 100 and 50 bytes
  // give 112 + 62 = 174 payload bytes, and the second record starts at 16 + 112 = 128.
  for (const codec::Tile& t : frame.Tiles) payload += 12 + t.JPEG.size();
  base::Bytes out = newFrame(TypeTileFrame, payload);
  putPictureHeader(out, seq, frame.W, frame.H, static_cast<std::uint16_t>(frame.Tiles.size()));
  std::uint8_t* p = out.data() + kHeaderSize;
  for (const codec::Tile& t : frame.Tiles) {
    assert(fits16(t.X) && fits16(t.Y) && fits16(t.W) && fits16(t.H));
    base::store_le16(p, static_cast<std::uint16_t>(t.X));
    base::store_le16(p + 2, static_cast<std::uint16_t>(t.Y));
    base::store_le16(p + 4, static_cast<std::uint16_t>(t.W));
    base::store_le16(p + 6, static_cast<std::uint16_t>(t.H));
    putJPEG(p + 8, t.JPEG);
    // Must advance by the same amount the sizing loop added, or later records would overlap or run
    // past the buffer.
    p += 12 + t.JPEG.size();
  }
  return out;
}

// Reads the fields common to both picture types, then lets the type byte choose the payload
// layout. Bytes after the full JPEG or the last counted tile are ignored.
base::Result<DecodedFrame> DecodeFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize) return base::fail("帧长度不足");
  if (!hasMagic(frame)) return base::fail("帧头标识不匹配");
  if (frame[2] != kVersion) return base::fail(base::errorf("协议版本不支持: {}", unsigned{frame[2]}));

  DecodedFrame out;
  out.Seq = base::load_le32(&frame[4]);
  out.Frame.W = base::load_le16(&frame[8]);
  out.Frame.H = base::load_le16(&frame[10]);
  std::span<const std::uint8_t> rest = frame.subspan(kHeaderSize);

  switch (frame[3]) {
    case TypeFullFrame: {
      if (rest.size() < 4) return base::fail("整帧数据被截断");
      // Held in 64 bits so that n + 4 cannot wrap; in 32 bits a declared 0xFFFFFFFF would become 3
      // and pass the check.
      const std::uint64_t n = base::load_le32(rest.data());
      if (n + 4 > rest.size()) return base::fail("JPEG 数据长度与声明不符");
      out.Frame.Full = true;
      out.Frame.JPEG.assign(rest.begin() + 4, rest.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      return out;
    }
    case TypeTileFrame: {
      const std::size_t count = base::load_le16(&frame[12]);
      // Never trust the count for the allocation: every record takes at least 12 bytes.
      out.Frame.Tiles.reserve(std::min(count, rest.size() / 12));
      for (std::size_t i = 0; i < count; ++i) {
        // A count larger than the records present ends here with an error. The tiles already read
        // are dropped with out.
        if (rest.size() < 12) return base::fail("脏块头被截断");
        const std::uint32_t n = base::load_le32(&rest[8]);
        // Cannot wrap, because at least 12 bytes are known to remain.
        if (n > rest.size() - 12) return base::fail("脏块数据被截断");
        codec::Tile& t = out.Frame.Tiles.emplace_back();
        t.X = base::load_le16(&rest[0]);
        t.Y = base::load_le16(&rest[2]);
        t.W = base::load_le16(&rest[4]);
        t.H = base::load_le16(&rest[6]);
        t.JPEG.assign(rest.begin() + 12, rest.begin() + 12 + n);
        // Dropping the finished record lets every pass use the same offsets from 0.
        rest = rest.subspan(12 + std::size_t{n});
      }
      return out;
    }
    default: return base::fail(base::errorf("不是画面帧: type={}", unsigned{frame[3]}));
  }
}

base::Bytes EncodeInput(std::uint8_t kind, std::int32_t x, std::int32_t y, std::uint8_t button, bool down,
                        std::int16_t delta, std::uint16_t vk) {
  // Stores signed coordinates as two's complement, so -1 becomes FF FF FF FF and decodes back to
  // -1.
  auto xy = [&](base::Bytes& out, std::size_t at) {
    base::store_le32(&out[at], static_cast<std::uint32_t>(x));
    base::store_le32(&out[at + 4], static_cast<std::uint32_t>(y));
  };
  base::Bytes out;
  switch (kind) {
    case InputMouseMove:
      out = newFrame(TypeInput, 8);
      xy(out, 16);
      break;
    case InputMouseButton:
      out = newFrame(TypeInput, 10);
      out[16] = button;
      out[17] = down ? 1 : 0;
      xy(out, 18);
      break;
    case InputWheel:
      out = newFrame(TypeInput, 10);
      // The cast keeps the bit pattern: -120 is stored as 0xFF88, and the decoder casts it back to
      // a signed value.
      base::store_le16(&out[16], static_cast<std::uint16_t>(delta));
      xy(out, 18);
      break;
    case InputKey:
      out = newFrame(TypeInput, 3);
      base::store_le16(&out[16], vk);
      out[18] = down ? 1 : 0;
      break;
    default: out = newFrame(TypeInput); break;
  }
  // Written after the switch because each branch replaces out with a new frame. Byte 14 lies in
  // the header, so it exists for unknown kinds too.
  out[14] = kind;
  return out;
}

base::Result<InputEvent> DecodeInput(std::span<const std::uint8_t> frame) {
  // Asks for at least one payload byte. The bare header that EncodeInput makes for an unknown kind
  // is therefore reported as too short, not as an unknown kind.
  if (frame.size() < kHeaderSize + 1) return base::fail("输入帧长度不足");
  if (!hasMagic(frame)) return base::fail("输入帧头不匹配");
  InputEvent e;
  e.Kind = frame[14];
  const std::uint8_t* p = frame.data() + kHeaderSize;
  // Payload bytes available; each kind compares this with its own size before reading through p.
  const std::size_t n = frame.size() - kHeaderSize;
  auto xy = [&](const std::uint8_t* at) {
    e.X = static_cast<std::int32_t>(base::load_le32(at));
    e.Y = static_cast<std::int32_t>(base::load_le32(at + 4));
  };
  switch (e.Kind) {
    case InputMouseMove:
      if (n < 8) return base::fail("鼠标移动数据被截断");
      xy(p);
      break;
    case InputMouseButton:
      if (n < 10) return base::fail("鼠标按键数据被截断");
      e.Button = p[0];
      // Any nonzero byte counts as pressed, though the encoder writes only 0 or 1.
      e.Down = p[1] != 0;
      xy(p + 2);
      break;
    case InputWheel:
      if (n < 10) return base::fail("滚轮数据被截断");
      e.Delta = static_cast<std::int16_t>(base::load_le16(p));
      xy(p + 2);
      break;
    case InputKey:
      if (n < 3) return base::fail("按键数据被截断");
      e.VK = base::load_le16(p);
      e.Down = p[2] != 0;
      break;
    default: return base::fail(base::errorf("未知输入类型: {}", unsigned{e.Kind}));
  }
  return e;
}

base::Bytes EncodeCaps(std::string_view codec, int width, int height, int fps, bool hardware, bool p2p,
                       bool relay) {
  // Frag is not among the parameters and stays false; a sender that sets it uses the Caps
  // overload.
  return EncodeCaps(Caps{std::string(codec), width, height, fps, hardware, p2p, relay});
}

base::Bytes EncodeCaps(const Caps& c) { return encodeJSONFrame(TypeCaps, c); }

base::Result<Caps> DecodeCaps(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize) return base::fail("能力帧长度不足");
  if (!hasMagic(frame) || frame[3] != TypeCaps) return base::fail("不是能力帧");
  Caps c;
  if (auto r = base::json::unmarshal_into(detail::body(frame), c); !r) {
    return base::fail(base::wrapf(r.error(), "能力帧解析失败: {}"));
  }
  // Runs after the whole body is decoded, so the payload holds every member that was sent. A body
  // without a codec leaves the name empty and fails here as well.
  if (c.Codec != CodecH264 && c.Codec != CodecJPEG) {
    return base::fail(base::errorf("未知编码 {}", base::quote(c.Codec)).with_payload(c));
  }
  return c;
}

base::Bytes EncodeKeepalive(std::uint32_t seq) {
  base::Bytes out = newFrame(TypeKeepalive);
  base::store_le32(&out[4], seq);
  return out;
}

std::optional<std::uint32_t> KeepaliveSeq(std::span<const std::uint8_t> frame) {
  // An empty optional also compares unequal, so short or foreign frames leave here and bytes 4 to
  // 7 are certain to exist below.
  if (FrameType(frame) != TypeKeepalive) return std::nullopt;
  return base::load_le32(&frame[4]);
}

base::Bytes EncodeKeyframeRequest() { return newFrame(TypeKeyframeRequest); }

base::Bytes EncodeP2PSignal(std::span<const std::uint8_t> signal) {
  base::Bytes out = newFrame(TypeP2PSignal, signal.size());
  std::copy(signal.begin(), signal.end(), out.begin() + kHeaderSize);
  return out;
}

// A P2P frame with no payload gives an empty span, which differs from nullopt. The span is valid
// only while the frame's storage is.
std::optional<std::span<const std::uint8_t>> P2PSignalPayload(std::span<const std::uint8_t> frame) {
  if (FrameType(frame) != TypeP2PSignal) return std::nullopt;
  return frame.subspan(kHeaderSize);
}

}  // namespace orbivane::proto
