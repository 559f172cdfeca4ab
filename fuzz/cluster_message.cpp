// Messages between servers from arbitrary bytes: never crash, and whatever decodes
// encodes to text that decodes to the same message.
#include "server/cluster_message.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace server = orbivane::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)server::ValidChannelName(text);
  auto m = server::DecodeClusterMessage(text);
  if (!m) return 0;
  const std::string once = server::EncodeClusterMessage(*m);
  auto again = server::DecodeClusterMessage(once);
  if (!again || server::EncodeClusterMessage(*again) != once) std::abort();
  return 0;
}
