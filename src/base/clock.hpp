// Time as every deadline and timer of the program reads it. The system clock is the
// real one; tests use ManualClock, so retry delays and deadlines never sleep for real.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace orbivane::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

namespace detail {
class TimerQueue;
}

// A scheduled callback. Destroying (or cancel()ing) it before it ran means it never
// runs; if it is running on another thread, cancel() waits until it has returned.
class Timer {
 public:
  Timer() = default;
  Timer(std::shared_ptr<detail::TimerQueue> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();
  void cancel();

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  std::uint64_t id_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Calendar time, for stamps in log lines and file names.
  virtual WallTime wall_now() const = 0;
  // Runs fn once when the clock reaches `when`. fn runs on a thread of the clock
  // (ManualClock: the thread that advances it), never inside schedule(); keep it short.
  virtual Timer schedule(TimePoint when, std::function<void()> fn) = 0;
};

// The real clock; its timers run on one background thread started on first use.
Clock& system_clock();

// A clock that moves only when told to. Timers fire, in time order, inside advance().
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  TimePoint now() const override;
  WallTime wall_now() const override;
  Timer schedule(TimePoint when, std::function<void()> fn) override;

  void advance(Duration d);
  // Sets the calendar time without moving the monotonic time.
  void set_wall(WallTime t);
  // Number of timers waiting to fire.
  std::size_t pending() const;
  // Blocks (in real time, at most `limit`) until at least n timers are waiting; lets a
  // test know that a task has reached its wait before advancing the clock.
  bool await_pending(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
};

}  // namespace orbivane::base
