/*
 * Puts a 4-byte file id in front of a chunk and splits it off again without copying.
 */
#include "proto/file.hpp"

namespace orbivane::proto {

base::Bytes EncodeFileData(std::uint32_t id, std::span<const std::uint8_t> data) {
  base::Bytes out = detail::newFrame(TypeFileData, 4 + data.size());
  base::store_le32(&out[kHeaderSize], id);
  std::copy(data.begin(), data.end(), out.begin() + kHeaderSize + 4);
  return out;
}

std::optional<FileData> ReadFileData(std::span<const std::uint8_t> frame) {
  // The size is tested first because the id occupies bytes 16 to 19; exactly 20 bytes is valid and
  // gives empty data.
  if (frame.size() < kHeaderSize + 4 || FrameType(frame) != TypeFileData) return std::nullopt;
  return FileData{base::load_le32(&frame[kHeaderSize]), frame.subspan(kHeaderSize + 4)};
}

}  // namespace orbivane::proto
