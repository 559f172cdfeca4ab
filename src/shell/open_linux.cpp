#include "shell/shell.hpp"

#include <fmt/core.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace orbivane::shell {

// xdg-open in the background: the fixed shell text starts it and returns at once, the
// target is only ever an argument.
base::Result<void> OpenWithDesktop(std::string_view target) {
  const std::string arg(target);
  const char* argv[] = {"/bin/sh", "-c", "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &", "sh", arg.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) return base::fail(fmt::format("启动 xdg-open 失败: {}", std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace orbivane::shell
