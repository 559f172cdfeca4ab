// PNG output of decoded pictures (the self-test's file).
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "codec/jpeg.hpp"

namespace orbivane::codec {

// The picture as an 8-bit RGBA PNG file's bytes.
base::Result<base::Bytes> EncodePNG(const Picture& pic);

}  // namespace orbivane::codec
