/*
 * Keeps timers in a queue sorted by due time and runs them either from a background thread that
 * follows the steady clock or from the thread that advances a manual clock. Both clocks hand out
 * Timer handles that share the queue, so a handle can outlive its clock and still be cancelled.
 * Cancelling removes a waiting timer, or waits for its callback when that is running on another
 * thread. Callbacks run with the queue unlocked, so they may schedule and cancel timers
 * themselves.
 */
#include "base/clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orbivane::base {
namespace detail {

// Timers ordered by due time. Callbacks run one at a time, outside the lock.
class TimerQueue {
 public:
  // Ids start at 1, which leaves 0 free to mean that nothing is running. Timers with equal due
  // times keep the order in which they were added. The notification wakes the loop, whose sleep
  // may now be too long, and anyone in await_pending().
  std::uint64_t add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    auto it = order_.emplace(when, id);
    entries_.emplace(id, Entry{std::move(fn), it});
    cv_.notify_all();
    return id;
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      // The position is stored in the entry, so order_ has to be erased before the entry goes.
      order_.erase(it->second.pos);
      entries_.erase(it);
      cv_.notify_all();
      return;
    }
    // Running elsewhere: wait for it, unless the timer is cancelled from its own callback.
    if (running_ == id && running_thread_ != std::this_thread::get_id()) {
      cv_.wait(lock, [&] { return running_ != id; });
    }
  }

  // Runs every timer due at `now`, earliest first.
  void run_due(TimePoint now) {
    std::unique_lock lock(mu_);
    run_due_locked(lock, now);
  }

  // Real-clock loop: sleeps until the earliest timer is due, runs it, forever.
  [[noreturn]] void run_forever() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (order_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, because the wait releases the lock and the first timer may be cancelled meanwhile.
      // After any wake-up the loop looks at the queue afresh, so an earlier timer added during the
      // sleep is honoured.
      const TimePoint due = order_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      run_due_locked(lock, std::chrono::steady_clock::now());
    }
  }

  // A timer whose callback has begun no longer counts, since its entry is removed before the call.
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  bool await_pending(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entries_.size() >= n; });
  }

  // Manual time, kept here so that it shares the queue's lock.
  TimePoint manual_now;
  WallTime manual_wall;
  // Guards manual_now and manual_wall; the queue itself is under mu_.
  mutable std::mutex time_mu;

 private:
  struct Entry {
    std::function<void()> fn;
    // Stays valid while other timers come and go, and lets cancel() remove exactly this one among
    // several with the same due time.
    std::multimap<TimePoint, std::uint64_t>::iterator pos;
  };

  // Entered and left with the lock held, though it is released around each callback. The front is
  // read again on every turn, so a callback that schedules a timer due at or before now gets it
  // run in this same pass.
  void run_due_locked(std::unique_lock<std::mutex>& lock, TimePoint now) {
    while (!order_.empty() && order_.begin()->first <= now) {
      const std::uint64_t id = order_.begin()->second;
      auto it = entries_.find(id);
      std::function<void()> fn = std::move(it->second.fn);
      order_.erase(order_.begin());
      entries_.erase(it);
      // Set before unlocking, so that a cancel() arriving once the entry is gone can still see
      // that the callback is in progress.
      running_ = id;
      running_thread_ = std::this_thread::get_id();
      lock.unlock();
      fn();
      fn = nullptr;  // captured state is released before others are told it is done
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::multimap<TimePoint, std::uint64_t> order_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 0;
  std::uint64_t running_ = 0;
  std::thread::id running_thread_;
};

}  // namespace detail

Timer::Timer(Timer&& other) noexcept : queue_(std::move(other.queue_)), id_(other.id_) { other.id_ = 0; }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // The timer held so far is cancelled first, which may block until its callback returns.
    cancel();
    queue_ = std::move(other.queue_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (queue_) {
    queue_->cancel(id_);
    queue_.reset();
    id_ = 0;
  }
}

namespace {

class SystemClock final : public Clock {
 public:
  SystemClock() : queue_(std::make_shared<detail::TimerQueue>()) {
    // The thread owns a share of the queue and is detached because its loop never ends.
    std::thread([q = queue_] { q->run_forever(); }).detach();
  }
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  Timer schedule(TimePoint when, std::function<void()> fn) override {
    return Timer(queue_, queue_->add(when, std::move(fn)));
  }

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: timers may still be cancelled while the process exits.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

ManualClock::ManualClock() : queue_(std::make_shared<detail::TimerQueue>()) {
  // A fixed, recognisable starting point: 2026-01-01 12:00:00 UTC.
  queue_->manual_now = TimePoint(std::chrono::hours(1000));
  queue_->manual_wall = WallTime(std::chrono::seconds(1767268800));
}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lock(queue_->time_mu);
  return queue_->manual_now;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(queue_->time_mu);
  return queue_->manual_wall;
}

Timer ManualClock::schedule(TimePoint when, std::function<void()> fn) {
  return Timer(queue_, queue_->add(when, std::move(fn)));
}

// Moves both times first, then runs the due timers on the calling thread. Every callback therefore
// sees the final time: with timers at 1 s and 2 s, advance(5s) runs both, and now() reads 5 s
// later in each. time_mu is released before run_due(), or a callback asking for the time would
// deadlock.
void ManualClock::advance(Duration d) {
  TimePoint now;
  {
    std::lock_guard lock(queue_->time_mu);
    queue_->manual_now += d;
    // The calendar clock may tick more coarsely than nanoseconds; the cast drops the remainder.
    queue_->manual_wall += std::chrono::duration_cast<WallTime::duration>(d);
    now = queue_->manual_now;
  }
  queue_->run_due(now);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(queue_->time_mu);
  queue_->manual_wall = t;
}

std::size_t ManualClock::pending() const { return queue_->pending(); }

bool ManualClock::await_pending(std::size_t n, std::chrono::milliseconds limit) const {
  return queue_->await_pending(n, limit);
}

}  // namespace orbivane::base
