#include "net/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <exception>
#include <new>
#include <thread>

namespace orbivane::net {
namespace {

namespace asio = boost::asio;

// Two threads: socket work is short and mostly in the kernel, and every further idle
// thread makes each hand-off between threads likelier to wake a sleeping one, which
// measurably slows a busy connection.
constexpr unsigned kThreads = 2;

class Runtime {
 public:
  Runtime() : threads_(kThreads) {
    for (unsigned i = 0; i < threads_; ++i) std::thread([this] { serve(); }).detach();
  }
  asio::io_context& io() { return io_; }
  unsigned threads() const { return threads_; }

 private:
  void serve() {
    for (;;) {
      try {
        io_.run();
        return;  // only when stopped, which nobody does
      } catch (const std::exception&) {
        // A handler let an exception out; the other connections must keep running.
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  unsigned threads_;
};

Runtime& instance() {
  // Built in static storage and never destroyed: detached threads may still be
  // inside a handler while the process runs its exit handlers.
  alignas(Runtime) static unsigned char storage[sizeof(Runtime)];
  static Runtime& rt = *::new (storage) Runtime();
  return rt;
}

}  // namespace

asio::io_context& runtime() { return instance().io(); }

unsigned runtime_threads() { return instance().threads(); }

}  // namespace orbivane::net
