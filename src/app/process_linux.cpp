#include "app/entry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orbivane::app {

namespace {

// Points the standard streams at /dev/null, the way a console is left behind.
void detachStdio() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) (void)::dup2(fd, target);
  if (fd > 2) ::close(fd);
}

// Set by the handler below. A signal handler has no other way to say it ran.
std::atomic<bool> gotTermination{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onTermination(int) { gotTermination.store(true); }

// SIGINT and SIGTERM are blocked in the calling thread (and so in every thread it
// starts later) and taken by one thread with sigtimedwait, which cancels the context.
// Some libraries' threads (the web view's) clear their signal masks: a handler catches
// what reaches those, and the watch picks it up within its tick.
class signalWatch final : public TerminationWatch {
 public:
  signalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = onTermination;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const timespec tick{0, 200'000'000};
        const int sig = sigtimedwait(&set_, nullptr, &tick);
        const bool caught = gotTermination.exchange(false);
        if (sig != SIGINT && sig != SIGTERM && !caught) continue;
        std::lock_guard lock(mu_);
        asked_ = true;
        if (ctx_) ctx_->cancel();
      }
    });
  }

  void cancels(base::Context ctx) override {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    if (asked_) ctx.cancel();
  }
  ~signalWatch() override {
    thread_.request_stop();
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  struct sigaction oldInt_ {}, oldTerm_ {};
  std::mutex mu_;
  std::optional<base::Context> ctx_;
  bool asked_ = false;
  std::jthread thread_;
};

// Copies what the detached run writes to this process's streams until both pipes
// close, then ends: 0 when the run let the terminal go (it says so on the marker pipe
// first), else with the run's exit code. (Telling the two apart by whether the run has
// ended yet raced with its exit: a failed start could end this process with 0.)
[[noreturn]] void relayUntilDetached(pid_t child, int outFd, int errFd, int markerFd) {
  // The marker is watched beside the streams: programs the run started (the page's
  // processes) may hold the streams open long after the run let the terminal go.
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {markerFd, POLLIN, 0}};
  char buf[4096];
  bool detached = false;
  auto relay = [&](int i) {
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (void)!::write(i == 0 ? 1 : 2, buf, static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) return;
    ::close(fds[i].fd);
    fds[i].fd = -1;
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, detached ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      char mark = 0;
      const ssize_t got = ::read(fds[2].fd, &mark, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got == 1 && mark == 'D') detached = true;
      ::close(fds[2].fd);
      fds[2].fd = -1;
    }
    bool more = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      relay(i);
      more = true;
    }
    // Let go once what the run wrote before detaching has been passed on.
    if (detached && !more) _exit(0);
  }
  if (detached) _exit(0);
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(child, &status, 0);
  } while (done < 0 && errno == EINTR);
  _exit(done == child && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Forks; the child goes on in a session of its own with its standard streams on pipes
// (until freeConsole, which first writes to the marker pipe kept in marker), the parent
// relays them and ends.
void detachFromTerminal(int& marker) {
  int out[2], err[2], mark[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  if (::pipe2(mark, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], err[0], err[1], mark[0], mark[1]}) ::close(fd);
    return;
  }
  if (pid > 0) {
    ::close(out[1]);
    ::close(err[1]);
    ::close(mark[1]);
    relayUntilDetached(pid, out[0], err[0], mark[0]);
  }
  ::close(out[0]);
  ::close(err[0]);
  ::close(mark[0]);
  marker = mark[1];
  (void)::setsid();
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull >= 0) {
    (void)::dup2(devnull, 0);
    ::close(devnull);
  }
  (void)::dup2(out[1], 1);
  (void)::dup2(err[1], 2);
  ::close(out[1]);
  ::close(err[1]);
}

// Without a session bus GLib would start one through the X display (and end the
// program with SIGTERM when that bus dies with the display): say there is none, and
// keep settings and files local.
void prepareDesktopEnv() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus != nullptr && *bus != '\0') return;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    struct stat st {};
    const std::string path = std::string(runtime) + "/bus";
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 0);
      return;
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orbivane-no-session-bus", 0);
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  ::setenv("GIO_USE_VFS", "local", 0);
}

}  // namespace

Process Process::Real() {
  // The detached run's marker pipe, shared by detach and freeConsole of this Process.
  auto marker = std::make_shared<int>(-1);
  return Process{base::standard_output(), base::standard_error(),
                 [marker] {
                   if (*marker >= 0) {
                     (void)!::write(*marker, "D", 1);
                     ::close(*marker);
                     *marker = -1;
                   }
                   detachStdio();
                 },
                 []() -> std::unique_ptr<TerminationWatch> { return std::make_unique<signalWatch>(); },
                 [marker] { detachFromTerminal(*marker); }, prepareDesktopEnv};
}

}  // namespace orbivane::app
