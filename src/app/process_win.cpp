#include "app/entry.hpp"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace orbivane::app {

namespace {

// Set by the console's control handler, which runs on a thread of the system's and
// has no other way to reach the watch.
std::atomic<bool> gotTermination{false};

BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gotTermination.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}

// Ctrl+C, Ctrl+Break, the console closing and the session ending cancel the run.
class consoleWatch final : public TerminationWatch {
 public:
  consoleWatch() {
    ::SetConsoleCtrlHandler(onControl, TRUE);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!gotTermination.exchange(false)) continue;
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
  ~consoleWatch() override {
    thread_.request_stop();
    thread_.join();
    ::SetConsoleCtrlHandler(onControl, FALSE);
  }

 private:
  std::mutex mu_;
  std::optional<base::Context> ctx_;
  bool asked_ = false;
  std::jthread thread_;
};

}  // namespace

Process Process::Real() {
  // Text goes out as UTF-8; a console shows it as such.
  ::SetConsoleOutputCP(CP_UTF8);
  return Process{base::standard_output(), base::standard_error(), [] { ::FreeConsole(); },
                 []() -> std::unique_ptr<TerminationWatch> { return std::make_unique<consoleWatch>(); },
                 // -silent: the console program keeps its console until freeConsole.
                 [] {}, [] {}};
}

}  // namespace orbivane::app
