// The individual code paths of the colour conversion, for tests and benchmarks; the
// program itself calls BGRAToNV12 and NV12ToBGRA, which pick the best path once.
#pragma once

#include "yuv/yuv.hpp"

namespace orbivane::yuv {

enum class Path { kScalar, kSSE2, kAVX2 };

// Whether this CPU can run path (scalar and SSE2 always can on x86-64).
bool Supported(Path path);

// The path BGRAToNV12 and NV12ToBGRA use on this CPU.
Path BestPath();

// As the functions of yuv.hpp, on the given path; an unsupported path is an error.
base::Result<void> BGRAToNV12(Path path, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                              int width, int height, int srcStride);
base::Result<void> NV12ToBGRA(Path path, std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                              int width, int height);

}  // namespace orbivane::yuv
