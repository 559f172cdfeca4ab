// Control messages from arbitrary bytes: never crash, and whatever decodes encodes
// to text that decodes to the same message.
#include "wire/wire.hpp"

#include <cstdlib>

namespace {

template <class T, class Decode>
void roundTrip(std::string_view text, Decode decode) {
  auto msg = decode(text);
  if (!msg) return;
  const std::string once = orbivane::wire::Encode(*msg);
  auto again = decode(once);
  if (!again || orbivane::wire::Encode(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = orbivane::wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wire::Kind(text);
  roundTrip<wire::Hello>(text, wire::DecodeHello);
  roundTrip<wire::Incoming>(text, wire::DecodeIncoming);
  return 0;
}
