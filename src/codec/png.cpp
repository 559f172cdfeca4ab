/*
 * Encodes an RGBA picture into PNG bytes in memory through libpng's simplified API; a failure of
 * either pass returns libpng's own message as the error.
 */
#include "codec/png.hpp"

#include <png.h>

#include <cstring>

namespace orbivane::codec {

base::Result<base::Bytes> EncodePNG(const Picture& pic) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pic.W);
  image.height = static_cast<png_uint_32>(pic.H);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // First call measures, second writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pic.RGBA.data(), pic.W * 4, nullptr)) {
    return base::fail(base::errorf("PNG 编码失败: {}", image.message));
  }
  base::Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pic.RGBA.data(), pic.W * 4, nullptr)) {
    return base::fail(base::errorf("PNG 编码失败: {}", image.message));
  }
  // The measuring pass gave the allocation and the writing pass updates size, so the buffer ends
  // at the bytes written.
  out.resize(size);
  return out;
}

}  // namespace orbivane::codec
