// The update check's input: any answer body decodes or fails without crashing, a
// decoded answer encodes back to the same record, and version numbers of any text
// compare consistently.
#include "update/update.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update = orbivane::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto latest = update::DecodeLatest(text)) {
    auto back = update::DecodeLatest(orbivane::base::json::marshal(*latest));
    if (!back || *back != *latest) std::abort();
    (void)update::compareVersion(latest->version, update::kCurrent);
  }
  const auto half = text.substr(0, size / 2), rest = text.substr(size / 2);
  const int ab = update::compareVersion(half, rest), ba = update::compareVersion(rest, half);
  if (ab != -ba || update::compareVersion(text, text) != 0) std::abort();
  if (ab < -1 || ab > 1) std::abort();
  return 0;
}
