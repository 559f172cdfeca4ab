// A LAN tunnel's byte stream from anywhere: the handshake's first packet and the
// tunnel's frames never crash, never allocate beyond the limits, and every frame
// delivered is one the cipher opened as data.
#include "base/encoding.hpp"
#include "p2p/lan.hpp"
#include "p2p/peer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads from the fuzz input as a connection would deliver it.
struct Stream {
  std::span<const std::uint8_t> rest;
  orbivane::base::Result<void> read(std::span<std::uint8_t> buf) {
    if (buf.size() > rest.size()) return orbivane::base::fail("EOF");
    std::memcpy(buf.data(), rest.data(), buf.size());
    rest = rest.subspan(buf.size());
    return {};
  }
};

const std::string& key() {
  // The key of the seeds (bytes 0 to 31), the same as the packet fuzzer's.
  static const std::string k = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p2p = orbivane::p2p;
  namespace base = orbivane::base;

  // The listener's view: one handshake packet.
  {
    Stream in{{data, size}};
    auto cipher = p2p::NewCipher(key());
    if (!cipher) std::abort();
    auto packet =
        p2p::readLanPacket([&](std::span<std::uint8_t> b) { return in.read(b); }, p2p::kHandshakeLimit);
    if (packet) {
      if (packet->empty() || packet->size() > p2p::kHandshakeLimit) std::abort();
      if (auto opened = (*cipher)->Open(*packet)) (void)p2p::isLanToken(*opened);
    }
  }
  // The tunnel's view: frames until the stream ends or breaks the rules.
  {
    Stream in{{data, size}};
    auto cipher = p2p::NewCipher(key());
    if (!cipher) std::abort();
    std::atomic<bool> done{false};
    std::size_t lines = 0;
    p2p::lanReadFrames([&](std::span<std::uint8_t> b) { return in.read(b); }, **cipher, done,
                       [&](base::Bytes f) {
                         if (f.size() > p2p::kMaxLANFrame) std::abort();
                       },
                       [&](const std::string&) { ++lines; });
    if (lines != 1) std::abort();  // the loop ends with exactly one line saying why
  }
  return 0;
}
