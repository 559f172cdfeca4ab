#include "app/entry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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

// SIGINT and SIGTERM are blocked in the calling thread (and so in every thread it
// starts later) and taken by one thread with sigtimedwait, which cancels the context.
class signalWatch final : public TerminationWatch {
 public:
  signalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const timespec tick{0, 200'000'000};
        const int sig = sigtimedwait(&set_, nullptr, &tick);
        if (sig != SIGINT && sig != SIGTERM) continue;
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
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::mutex mu_;
  std::optional<base::Context> ctx_;
  bool asked_ = false;
  std::jthread thread_;
};

}  // namespace

Process Process::Real() {
  return Process{base::standard_output(), base::standard_error(), detachStdio,
                 []() -> std::unique_ptr<TerminationWatch> { return std::make_unique<signalWatch>(); }};
}

}  // namespace orbivane::app
