// A few threads with a bounded queue in front of them, for work that is costly
// enough (password hashing) to starve everything else if it ran unbounded on the
// shared workers. A full queue refuses at once instead of growing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orbivane::server {

class WorkPool {
 public:
  // `queue` jobs may wait while all `threads` are busy.
  WorkPool(int threads, std::size_t queue);
  // Lets running jobs finish; jobs still waiting are dropped without running.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False, and the job is dropped, when the queue is full.
  bool TrySubmit(std::function<void()> job);

 private:
  void run();

  const std::size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace orbivane::server
