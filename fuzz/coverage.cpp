// Edge feedback for the fuzz driver. Module code in the sanitizer build is compiled
// with -fsanitize-coverage=trace-pc, which calls this at every basic block; this file
// itself is not instrumented.
#include <cstddef>
#include <cstdint>

extern "C" {

std::uint8_t orbivane_coverage_map[1 << 16];

void __sanitizer_cov_trace_pc() {
  static thread_local std::uintptr_t prev = 0;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // An edge is the pair (previous block, this block), hashed into the map.
  const std::uintptr_t cur = (pc ^ (pc >> 15)) * 0x9E3779B1u;
  orbivane_coverage_map[(cur ^ prev) & 0xFFFF] = 1;
  prev = cur >> 1;
}
}
