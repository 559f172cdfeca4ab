/*
 * Starts a shell script through setsid so that it runs in its own session and survives this
 * process. The spawn settings are prepared first: standard streams on /dev/null, other descriptors
 * closed, signals reset. Then the short-lived setsid process is polled until it exits. Success
 * means that setsid launched the script, and says nothing of how the script itself fares.
 */
#include "base/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orbivane::base {

namespace {

using namespace std::chrono_literals;

// Ties the init and destroy calls together, so the early returns below release the actions too.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

// setsid --fork leaves at once, so the script is nobody's child here and outlives us.
Result<void> StartDetachedScript(const std::filesystem::path& script) {
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  SpawnAttr attr;
  // Blocked and ignored signals would otherwise carry over into the script. An empty mask and
  // default handling for all signals undo that, but only with both flags set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string setsid = "/usr/bin/setsid", sh = "/bin/sh", path = script.string();
  std::string fork = "--fork";
  // posix_spawn wants mutable char pointers and a closing null. The pointers lead into the strings
  // above, which must stay alive until the call returns.
  std::vector<char*> argv{const_cast<char*>(setsid.c_str()), fork.data(), const_cast<char*>(sh.c_str()),
                          const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error code instead of setting errno, so rc is what goes into the
  // message.
  if (const int rc = ::posix_spawn(&pid, setsid.c_str(), actions.get(), attr.get(), argv.data(), environ);
      rc != 0) {
    return fail(sys_error("start", setsid, rc));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int status = 0;
    // Returns 0 while setsid is still running, which leads to the short sleep and another try.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      // The message shows the raw wait status, not the exit code: on Linux an exit code of 1
      // appears as 256.
      return fail(errorf("{} 异常退出（状态 {}）", setsid, status));
    }
    if (r < 0 && errno != EINTR) return {};                   // reaped elsewhere (SIGCHLD ignored)
    if (std::chrono::steady_clock::now() > until) return {};  // left to be reaped when we exit
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace orbivane::base
