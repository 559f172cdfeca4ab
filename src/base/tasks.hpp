// Threads started for work that ends by itself (a request, a session). Finished ones
// are joined whenever another starts, so a long-lived owner does not collect a thread
// object per request; the rest are joined by JoinAll or the destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orbivane::base {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { JoinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Any thread, a task of this set included.
  void Spawn(std::function<void()> fn);
  // Waits for every task, also those that tasks start meanwhile. Not from a task.
  void JoinAll();
  // Tasks not yet joined (finished ones included until the next Spawn).
  std::size_t Size() const;

 private:
  struct task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  mutable std::mutex mu_;
  std::list<task> tasks_;
};

}  // namespace orbivane::base
