// The configuration file's text from arbitrary bytes: never crashes, and whatever
// decodes encodes (token sealed again) to text that decodes to the same config.
#include "app/config.hpp"

#include <cstdlib>

namespace {

// Fixed so that seeds may carry tokens sealed under it: bytes 0..31, this machine id.
orbivane::app::tokenKey fuzzKey() {
  orbivane::app::tokenKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  key.machineID = "fuzz-machine-id";
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace app = orbivane::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<app::tokenKey> key = fuzzKey();

  auto keyless = app::decodeConfig(text, std::nullopt);
  auto cfg = app::decodeConfig(text, key);
  // The key only decides whether a sealed token opens, never whether the text decodes.
  if (keyless.has_value() != cfg.has_value()) std::abort();
  if (!cfg) return 0;

  auto once = app::encodeConfig(*cfg, key);
  if (!once) std::abort();
  auto again = app::decodeConfig(*once, key);
  if (!again || *again != *cfg) std::abort();
  return 0;
}
