// H.264 access units from the network, as the controller's frame buffer decodes them.
// The input is: one byte of header length, the sequence header, two size bytes, then
// access units each behind a 2-byte big-endian length. FFmpeg's picture size limit
// bounds what a stream can make the decoder allocate.
#include "video/video.hpp"

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (in.size() < 3) return 0;
  const std::size_t headerLen = std::min<std::size_t>(in[0], in.size() - 1);
  const auto header = in.subspan(1, headerLen);
  in = in.subspan(1 + headerLen);
  if (in.size() < 2) return 0;
  // Sizes up to 1024×1024 in steps of 16; a change between access units rebuilds.
  const int w = 16 * (1 + (in[0] & 63)), h = 16 * (1 + (in[1] & 63));
  in = in.subspan(2);
  auto dec = orbivane::video::NewDecoder(header, w, h);
  if (!dec) return 0;
  bool first = true;
  while (in.size() >= 2) {
    const std::size_t n = std::min<std::size_t>((std::size_t{in[0]} << 8 | in[1]), in.size() - 2);
    const auto au = in.subspan(2, n);
    in = in.subspan(2 + n);
    // The first access unit carries the header, the later ones none, as in a session;
    // a high first byte asks for a size change.
    const bool resize = !au.empty() && au[0] == 0xFF;
    (void)(*dec)->Decode(au, first ? header : std::span<const std::uint8_t>{}, resize ? w + 16 : w, h);
    first = false;
  }
  (*dec)->Close();
  return 0;
}
