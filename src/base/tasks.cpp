#include "base/tasks.hpp"

namespace orbivane::base {

void TaskSet::Spawn(std::function<void()> fn) {
  std::list<task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done.load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  task& t = tasks_.emplace_back();
  t.thread = std::jthread([fn = std::move(fn), &t] {
    fn();
    t.done.store(true);
  });
  // finished is joined on the way out, after the lock: those threads have returned
  // from their work and only exit.
}

void TaskSet::JoinAll() {
  for (;;) {
    std::list<task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    all.clear();  // joins outside the lock: a task may spawn another meanwhile
  }
}

std::size_t TaskSet::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace orbivane::base
