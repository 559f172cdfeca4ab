/*
 * Fills the caller's span from BCryptGenRandom in pieces of at most 1 GiB, stopping at the first
 * failing status; an empty span succeeds without a call.
 */
#include "base/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace orbivane::base {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The length parameter is a 32-bit ULONG, so without the cap the cast could cut a larger
    // size_t.
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return fail(errorf("BCryptGenRandom: NTSTATUS 0x{:08x}", static_cast<unsigned long>(st)));
    done += chunk;
  }
  return {};
}

}  // namespace orbivane::base
