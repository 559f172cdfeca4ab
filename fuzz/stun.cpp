// STUN answers and STUN URLs from anywhere: never crashes, and what parses keeps the
// shape the callers rely on.
#include "p2p/stun.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

// The transaction id of the seed messages.
constexpr std::array<std::uint8_t, 12> kTxid = {0x4f, 0x72, 0x62, 0x69, 0x76, 0x61,
                                                0x6e, 0x65, 0x53, 0x54, 0x55, 0x4e};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p2p = orbivane::p2p;
  const std::span<const std::uint8_t> bytes(data, size);

  (void)p2p::parseSTUNResponse(bytes, kTxid);
  // With the message's own id too, so mutations reach the attribute walk.
  if (size >= 20) {
    std::array<std::uint8_t, 12> own{};
    std::copy(data + 8, data + 20, own.begin());
    (void)p2p::parseSTUNResponse(bytes, own);
  }

  // Both forms check the same things; only the values differ.
  auto plain = p2p::parseMapped(bytes, false);
  auto xored = p2p::parseMapped(bytes, true);
  if (plain.has_value() != xored.has_value()) std::abort();

  auto hostPort = p2p::normalizeSTUN(std::string_view(reinterpret_cast<const char*>(data), size));
  if (hostPort && (hostPort->find(':') == std::string::npos || hostPort->find('/') != std::string::npos))
    std::abort();
  return 0;
}
