// What both HTTP client backends share: request checks and the error forms.
#pragma once

#include "api/http.hpp"
#include "base/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orbivane::api::detail {

// An HTTP token (RFC 9110): a method or a header name.
bool isToken(std::string_view s);
bool iequal(std::string_view a, std::string_view b);
std::string_view trimBlanks(std::string_view s);
bool hasHeader(const HTTPRequest& req, std::string_view name);

// The error of a request that got no answer, in the form  POST "url": reason.
base::Error requestError(const HTTPRequest& req, std::string_view reason);
base::Error requestError(const HTTPRequest& req, base::Error cause);

// The error of a request that must not be sent: a method that is no token, a header
// name that is none, or a value with a line end or NUL (which would let a value write
// headers of its own).
std::optional<base::Error> checkRequest(const HTTPRequest& req);

// Handles that hold connections (T: a unique_ptr), kept a moment after a request for
// the next one, which then reuses their connections, and closed after that: a server
// that closes an idle connection would otherwise leave it half-closed on our side for
// as long as we run. The closing thread runs only while some are idle.
template <class T>
class IdlePool {
 public:
  IdlePool(std::size_t max, std::chrono::steady_clock::duration kept) : max_(max), kept_(kept) {}
  ~IdlePool() {
    if (closer_.joinable()) {
      {
        // Under the lock, so that the closer cannot miss it between its check and its wait.
        std::lock_guard lock(mu_);
        closer_.request_stop();
      }
      cv_.notify_all();
      closer_.join();
    }
  }
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // The most recently given handle, or an empty one.
  T take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return T();
    T t = std::move(idle_.back().value);
    idle_.pop_back();
    return t;
  }

  void give(T value) {
    std::unique_lock lock(mu_);
    if (idle_.size() >= max_) return;
    idle_.push_back({std::move(value), std::chrono::steady_clock::now() + kept_});
    if (closerRunning_) return;
    closerRunning_ = true;
    std::jthread old = std::move(closer_);
    closer_ = std::jthread([this](std::stop_token stop) { closeExpired(stop); });
    lock.unlock();
    // The previous closer has ended (or is just ending); join it outside the lock.
    if (old.joinable()) old.join();
  }

 private:
  struct Idle {
    T value;
    std::chrono::steady_clock::time_point until;
  };

  void closeExpired(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested() && !idle_.empty()) {
      const auto until = idle_.front().until;
      if (std::chrono::steady_clock::now() >= until) {
        T expired = std::move(idle_.front().value);
        idle_.erase(idle_.begin());
        lock.unlock();
        expired.reset();  // closes its connections
        lock.lock();
        continue;
      }
      cv_.wait_until(lock, until);
    }
    closerRunning_ = false;
  }

  const std::size_t max_;
  const std::chrono::steady_clock::duration kept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;  // oldest first
  std::jthread closer_;
  bool closerRunning_ = false;
};

}  // namespace orbivane::api::detail
