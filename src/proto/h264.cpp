/*
 * Writes an access unit, with optional parameter sets before it, as length-prefixed sections
 * behind the header, and reads them back as views into the frame. A flag bit tells the decoder
 * whether the first section exists, so the flag and the section must be written together. Bytes
 * after the access unit are ignored.
 */
#include "proto/h264.hpp"

#include <cassert>

namespace orbivane::proto {

base::Bytes EncodeH264(std::span<const std::uint8_t> au, std::span<const std::uint8_t> seqHeader, int w,
                       int h, std::uint32_t seq, bool key) {
  // Assertions vanish under NDEBUG, and the casts below keep just the low bits (65536 would be
  // sent as 0), so callers must respect the ranges.
  assert(w >= 0 && w <= kMaxDimension && h >= 0 && h <= kMaxDimension);
  assert(au.size() <= 0xFFFFFFFFu && seqHeader.size() <= 0xFFFFFFFFu);
  const bool withSeq = !seqHeader.empty();
  // Each section costs 4 bytes for its length: 5 bytes of parameter sets and a 4-byte access unit
  // need 4 + 5 + 4 + 4 = 17.
  base::Bytes out = detail::newFrame(TypeH264, (withSeq ? 4 + seqHeader.size() : 0) + 4 + au.size());
  std::uint16_t flags = key ? H264FlagKey : 0;
  if (withSeq) flags |= H264FlagSeqHeader;
  base::store_le32(&out[4], seq);
  base::store_le16(&out[8], static_cast<std::uint16_t>(w));
  base::store_le16(&out[10], static_cast<std::uint16_t>(h));
  base::store_le16(&out[12], flags);
  std::uint8_t* p = out.data() + kHeaderSize;
  // Writes one section and moves p past it, so the order of the calls is the order on the wire.
  auto put = [&](std::span<const std::uint8_t> part) {
    base::store_le32(p, static_cast<std::uint32_t>(part.size()));
    p = std::copy(part.begin(), part.end(), p + 4);
  };
  if (withSeq) put(seqHeader);
  put(au);
  return out;
}

base::Result<H264Frame> DecodeH264(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize) return base::fail("H.264 帧长度不足");
  if (!detail::hasMagic(frame)) return base::fail("H.264 帧头标识不匹配");
  if (frame[2] != kVersion) return base::fail(base::errorf("协议版本不支持: {}", unsigned{frame[2]}));
  if (frame[3] != TypeH264) return base::fail(base::errorf("不是 H.264 帧: type={}", unsigned{frame[3]}));

  H264Frame out;
  out.Seq = base::load_le32(&frame[4]);
  out.W = base::load_le16(&frame[8]);
  out.H = base::load_le16(&frame[10]);
  const std::uint16_t flags = base::load_le16(&frame[12]);
  out.Key = (flags & H264FlagKey) != 0;
  std::span<const std::uint8_t> rest = frame.subspan(kHeaderSize);
  if (flags & H264FlagSeqHeader) {
    if (rest.size() < 4) return base::fail("H.264 参数集长度字段被截断");
    const std::uint32_t p = base::load_le32(rest.data());
    // The subtraction cannot wrap after the check above, whereas p + 4 in 32 bits would turn
    // 0xFFFFFFFF into 3 and pass.
    if (p > rest.size() - 4) return base::fail("H.264 参数集长度与声明不符");
    out.SeqHeader = rest.subspan(4, p);
    // Widened before adding for the same reason; rest then starts at the access unit's length
    // field.
    rest = rest.subspan(4 + std::size_t{p});
  }
  if (rest.size() < 4) return base::fail("H.264 数据长度字段被截断");
  const std::uint32_t a = base::load_le32(rest.data());
  if (a > rest.size() - 4) return base::fail("H.264 数据长度与声明不符");
  out.AU = rest.subspan(4, a);
  return out;
}

}  // namespace orbivane::proto
