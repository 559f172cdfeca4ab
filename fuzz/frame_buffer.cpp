// The controller's frame buffer fed with picture frames parsed from arbitrary bytes:
// never crash, hang or allocate without bound, and the front picture always matches
// its size. The input is a chain of session frames, each after its 32-bit
// little-endian length, so that tile frames land on a picture made by an earlier one.
#include "client/frame_buffer.hpp"
#include "base/bytes.hpp"
#include "proto/proto.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

namespace client = orbivane::client;
namespace proto = orbivane::proto;
namespace base = orbivane::base;

void check(bool ok) {
  if (!ok) std::abort();
}

// Small pictures keep every run fast; the limit itself is what is being tried.
constexpr std::int64_t kMaxPixels = 256 * 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client::FrameBuffer fb(nullptr, kMaxPixels);
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 4) {
    const std::size_t n = std::min<std::size_t>(base::load_le32(in.data()), in.size() - 4);
    // A copy of exactly the frame's size, so that the sanitizers see any read past it.
    const base::Bytes frame(in.begin() + 4, in.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(4 + n);
    auto d = proto::DecodeFrame(frame);
    if (!d) continue;
    auto changed = fb.Apply(*d);
    fb.With([&](const orbivane::codec::Picture* front, bool gotAny) {
      if (front == nullptr) return check(!gotAny && !(changed && *changed));
      check(front->W >= 0 && front->H >= 0 && std::int64_t{front->W} * front->H <= kMaxPixels);
      check(front->RGBA.size() ==
            static_cast<std::size_t>(front->W) * static_cast<std::size_t>(front->H) * 4);
      if (changed && *changed) check(gotAny && front->W == d->Frame.W && front->H == d->Frame.H);
    });
  }
  return 0;
}
