// Cancellation contexts: a tree in which cancelling a node cancels everything below
// it, with optional deadlines read from a Clock. A Context is a cheap handle; copies
// share one node.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace orbivane::base {

// The errors a context ends with.
extern const ErrorId ErrCanceled;          // "context canceled"
extern const ErrorId ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// Runs a callback when a context is cancelled, for as long as it lives. Destroying it
// unregisters the callback; if the callback is running on another thread at that
// moment, the destructor waits for it to return.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A root that is never cancelled, on the system clock (or on the given one).
  static Context background();
  static Context background(Clock& clock);

  // Children. A child ends when it is cancelled, its deadline passes or its parent ends.
  Context with_cancel() const;
  Context with_deadline(TimePoint deadline) const;
  Context with_timeout(Duration timeout) const;

  // Ends this context (and its children) with ErrCanceled; later calls do nothing.
  void cancel() const;

  bool done() const;
  // Why it ended (ErrCanceled or ErrDeadlineExceeded), or nothing while it runs.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;
  Clock& clock() const;

  // Blocks until the context ends.
  void wait() const;
  // Waits d, or less when the context ends first; true when it ended.
  bool wait_for(Duration d) const;
  // Waits until t, or less when the context ends first; true when it ended.
  bool wait_until(TimePoint t) const;

  // Runs fn once when the context ends (at once, here, when it already has).
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  Context child(std::optional<TimePoint> deadline) const;
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace orbivane::base
