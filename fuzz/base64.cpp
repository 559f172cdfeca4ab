// Whatever strict decoding accepts has exactly one encoding, the input itself; and
// every byte string survives encode + decode.
#include "base/encoding.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivane::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = base64_decode(text)) {
    if (base64_encode(*decoded) != text) std::abort();
  }

  const auto back = base64_decode(base64_encode(text));
  if (!back || back->size() != size || (size > 0 && std::memcmp(back->data(), data, size) != 0)) std::abort();
  return 0;
}
