// Arbitrary bytes into the packet cipher: never crashes, fails only with its own errors,
// and whatever opens seals again into a packet of the same length that opens to the
// same type and payload. The seeds are packets sealed with this key.
#include "p2p/secure.hpp"

#include <cstdlib>

namespace {

namespace p2p = orbivane::p2p;

// Base64 of the bytes 0x00 … 0x1f.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::unique_ptr<p2p::Cipher> fresh() {
  auto c = p2p::NewCipher(kKey);
  if (!c) std::abort();
  return std::move(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  // A fresh receiver per input, so no input is a replay because of an earlier one.
  auto rx = fresh();
  auto opened = rx->Open(packet);
  if (!opened) {
    const auto& e = opened.error();
    if (!is(e, p2p::ErrNotPacket) && !is(e, p2p::ErrDecrypt) && !is(e, p2p::ErrReplay)) std::abort();
    return 0;
  }
  auto again = rx->Open(packet);
  if (again || !is(again.error(), p2p::ErrReplay)) std::abort();

  auto resealed = fresh()->Seal(opened->type, opened->payload);
  if (!resealed || resealed->size() != size) std::abort();
  auto back = fresh()->Open(*resealed);
  if (!back || back->type != opened->type || back->payload != opened->payload) std::abort();
  return 0;
}
