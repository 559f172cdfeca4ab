#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace orbivane::base {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("getrandom", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace orbivane::base
