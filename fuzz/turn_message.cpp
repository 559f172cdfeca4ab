// TURN server messages from anywhere: never crash, every attribute lies inside the
// message, and what parses is written back to a message that parses the same.
#include "p2p/turn_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p2p = orbivane::p2p;
  const std::span<const std::uint8_t> bytes(data, size);
  auto m = p2p::parseStunMessage(bytes);
  if (!m) return 0;

  p2p::StunWriter w(m->type, m->transactionId);
  for (const auto& a : m->attrs) {
    if (a.value.data() < data + 20 || a.value.data() + a.value.size() > data + size) std::abort();
    (void)p2p::parseStunXorAddr(a.value);
    w.Add(a.type, a.value);
  }
  const std::uint8_t key[16] = {};
  (void)p2p::stunIntegrityOK(bytes, *m, key);
  (void)p2p::stunFingerprintOK(bytes, *m);

  const auto again = std::move(w).Finish({}, false);
  if (again.size() != size) std::abort();
  auto n = p2p::parseStunMessage(again);
  if (!n || n->type != m->type || n->transactionId != m->transactionId || n->attrs.size() != m->attrs.size())
    std::abort();
  for (std::size_t i = 0; i < m->attrs.size(); ++i) {
    if (n->attrs[i].type != m->attrs[i].type || !std::ranges::equal(n->attrs[i].value, m->attrs[i].value))
      std::abort();
  }
  return 0;
}
