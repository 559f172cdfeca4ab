// JPEG data of tile frames, as the receiving side decodes it: the header is read
// first and nothing larger than a tile is ever decoded.
#include "codec/jpeg.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> jpeg(data, size);
  (void)orbivane::codec::DecodeJPEG(jpeg, 64, 64);
  orbivane::codec::JpegDecoder dec;
  std::vector<std::uint8_t> dst(64 * 64 * 4);
  (void)dec.DecodeRGBA(jpeg, 64, 64, dst.data(), 64 * 4);
  return 0;
}
