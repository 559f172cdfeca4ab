/*
 * Implements the cancellation tree on shared state nodes. Each child registers a callback with its
 * parent and, if it has a deadline, a timer with the clock; both lead to finish(), which records
 * the first reason, wakes the waiters and runs the callbacks. Since a child's finish() is itself
 * such a callback, an ending travels down the tree on the thread that caused it. Children hold
 * their parents alive through the registration, while parents and timers refer to children only
 * weakly.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orbivane::base {

const ErrorId ErrCanceled("context canceled");
const ErrorId ErrDeadlineExceeded("context deadline exceeded");

namespace detail {

struct ContextState {
  explicit ContextState(Clock& c) : clock(&c) {}

  Clock* clock;
  bool cancellable = true;  // false only for roots
  // Filled in while the node is built and not changed afterwards, so it is read without the lock.
  std::optional<TimePoint> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Points at the ErrorId rather than copying it, so whatever is passed to finish() must outlive
  // the node; the two global ids do.
  const ErrorId* reason = nullptr;
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 0;
  std::uint64_t running = 0;
  std::thread::id running_thread;

  // Links that keep this node attached to its parent and its deadline; released with it.
  CancelRegistration parent_link;
  Timer deadline_timer;

  void finish(const ErrorId& why) {
    std::unique_lock lock(mu);
    // The first ending wins: a deadline that passes after a cancel changes neither the reason nor
    // the callbacks.
    if (done) return;
    done = true;
    reason = &why;
    cv.notify_all();
    // One callback at a time, outside the lock, so that a callback may itself
    // register or unregister; a registration removed meanwhile is skipped.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      running_thread = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }

  // An id still in the map has not started and is simply dropped. One that is running on this very
  // thread is not waited for, because a callback that drops its own registration would wait for
  // itself.
  void unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (running == id && running_thread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return running != id; });
    }
  }
};

}  // namespace detail

using detail::ContextState;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_) {
    state_->unregister(id_);
    state_.reset();
    id_ = 0;
  }
}

Context Context::background() { return background(system_clock()); }

Context Context::background(Clock& clock) {
  auto state = std::make_shared<ContextState>(clock);
  // This makes cancel() do nothing and on_cancel() register nothing, so a root gathers no
  // callbacks from its children.
  state->cancellable = false;
  return Context(std::move(state));
}

Context Context::with_cancel() const { return child(std::nullopt); }

Context Context::with_deadline(TimePoint deadline) const { return child(deadline); }

Context Context::with_timeout(Duration timeout) const { return child(state_->clock->now() + timeout); }

Context Context::child(std::optional<TimePoint> deadline) const {
  auto state = std::make_shared<ContextState>(*state_->clock);
  // The earlier deadline applies: under a parent with 10 s left, a child asking for 1 h gets the
  // parent's deadline.
  if (state_->deadline && (!deadline || *state_->deadline < *deadline)) deadline = state_->deadline;
  state->deadline = deadline;

  // A strong pointer in the callbacks would keep a dropped child, and its timer, alive until the
  // parent ended or the deadline passed.
  std::weak_ptr<ContextState> weak = state;
  if (state_->cancellable) {
    // Runs only inside the parent's finish(), so the parent outlives the call; a
    // shared pointer here would make the parent own itself.
    ContextState* parent = state_.get();
    // If the parent has already ended, the callback runs right here and the child is returned
    // finished, with the parent's reason.
    state->parent_link = on_cancel([weak, parent] {
      const ErrorId* why;
      {
        std::lock_guard lock(parent->mu);
        why = parent->reason;
      }
      if (auto s = weak.lock()) s->finish(*why);
    });
  }
  if (deadline && !state->done) {
    // A past deadline is handled directly, because a ManualClock would leave its timer waiting
    // until the next advance().
    if (*deadline <= state->clock->now()) {
      state->finish(ErrDeadlineExceeded);
    } else {
      state->deadline_timer = state->clock->schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->finish(ErrDeadlineExceeded);
      });
    }
  }
  return Context(std::move(state));
}

void Context::cancel() const {
  if (state_->cancellable) state_->finish(ErrCanceled);
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  // The id is attached so that is() can match the error, not just its text.
  return Error(std::string(state_->reason->name())).with_id(*state_->reason);
}

std::optional<TimePoint> Context::deadline() const { return state_->deadline; }

Clock& Context::clock() const { return *state_->clock; }

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::wait_until(TimePoint t) const {
  if (done()) return true;
  // A temporary child covers all the ways the wait can end: time t, a cancel, or a deadline of
  // this context. Asking this context afterwards tells whether it ended or only the time ran out.
  Context limit = with_deadline(t);
  limit.wait();
  return done();
}

bool Context::wait_for(Duration d) const { return wait_until(state_->clock->now() + d); }

CancelRegistration Context::on_cancel(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    // Released before the call, because fn may lock this same node, as the callback made in
    // child() does.
    lock.unlock();
    fn();
    return {};
  }
  const std::uint64_t id = ++state_->next_id;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

}  // namespace orbivane::base
