// H.264 picture frames (type 7): one access unit, with the parameter sets in front
// when the picture starts a stream.
#pragma once

#include "proto/proto.hpp"

namespace orbivane::proto {

// Flag bits at offset 12.
inline constexpr std::uint16_t H264FlagKey = 1 << 0;        // independently decodable picture
inline constexpr std::uint16_t H264FlagSeqHeader = 1 << 1;  // parameter sets present

struct H264Frame {
  std::uint32_t Seq = 0;
  int W = 0, H = 0;
  bool Key = false;
  // Both view into the received frame: keep it alive while they are used.
  std::span<const std::uint8_t> SeqHeader;  // empty without the parameter-set flag
  std::span<const std::uint8_t> AU;
};

// The parameter-set flag is set exactly when seqHeader is non-empty.
// Precondition: w and h are in 0..kMaxDimension; au and seqHeader are shorter than 4 GiB.
base::Bytes EncodeH264(std::span<const std::uint8_t> au, std::span<const std::uint8_t> seqHeader, int w,
                       int h, std::uint32_t seq, bool key);
base::Result<H264Frame> DecodeH264(std::span<const std::uint8_t> frame);

}  // namespace orbivane::proto
