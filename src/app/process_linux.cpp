#include "app/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orbivane::app {

namespace {

// Points the standard streams at /dev/null, the way a console is left behind.
void detachStdio() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) (void)::dup2(fd, target);
  if (fd > 2) ::close(fd);
}

}  // namespace

Process Process::Real() { return Process{base::standard_output(), base::standard_error(), detachStdio}; }

}  // namespace orbivane::app
