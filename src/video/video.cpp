#include "video/video.hpp"

namespace orbivane::video {

base::Result<std::unique_ptr<Encoder>> NewEncoder(int width, int height, int, int) {
  if (width < 16 || height < 16) return base::fail(base::errorf("编码尺寸过小: {}x{}", width, height));
  // The transform layer (FFmpeg) is not part of this build yet.
  return base::fail("此版本未包含 H.264 编码器");
}

base::Result<std::unique_ptr<Decoder>> NewDecoder(std::span<const std::uint8_t>, int, int) {
  return base::fail("此版本未包含 H.264 解码器");
}

}  // namespace orbivane::video
