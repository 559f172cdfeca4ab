// X-Forwarded-For from arbitrary bytes: never crash, and the address taken is
// either the peer's or a short one from the header.
#include "server/forwarded.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string got = orbivane::server::ClientAddress("10.0.0.5", text, {"10.0.0.5"});
  if (got != "10.0.0.5" && (got.size() > 64 || text.find(got) == std::string_view::npos)) std::abort();
  return 0;
}
