// A relay for session tests: inbound messages are queued by the test, outbound frames
// kept (or only counted); reads can be made to fail or run out of time.
#pragma once

#include "link/relay.hpp"
#include "proto/proto.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace orbivane::link::testing {

class FakeRelay final : public Relay {
 public:
  explicit FakeRelay(bool keep = true) : keep_(keep) {}

  base::Result<base::Bytes> Read(base::Duration timeout) override {
    std::unique_lock lock(mu_);
    lastTimeout_ = timeout;
    ++readers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || broken_ || expired_ || !inbound_.empty(); });
    --readers_;
    if (!inbound_.empty()) {
      base::Bytes m = std::move(inbound_.front());
      inbound_.pop_front();
      return m;
    }
    if (expired_) return base::fail("relay read timed out");
    return base::fail("relay closed");
  }

  base::Result<void> Write(std::span<const std::uint8_t> frame, base::Duration) override {
    std::function<void(std::span<const std::uint8_t>)> hook;
    {
      std::unique_lock lock(mu_);
      ++stalled_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_ || !stallWrites_; });
      --stalled_;
      if (closed_ || failWrites_) return base::fail("write failed");
      ++writes_;
      bytes_ += frame.size();
      if (keep_) sent_.emplace_back(frame.begin(), frame.end());
      cv_.notify_all();
      hook = onWrite_;
    }
    if (hook) hook(frame);
    return {};
  }

  // Called with every frame written, on the writer's thread (the test's other side).
  void onWrite(std::function<void(std::span<const std::uint8_t>)> hook) {
    std::lock_guard lock(mu_);
    onWrite_ = std::move(hook);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void push(base::Bytes message) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(message));
    cv_.notify_all();
  }
  // The read side fails, as when the server ends the connection.
  void breakReads() {
    std::lock_guard lock(mu_);
    broken_ = true;
    cv_.notify_all();
  }
  // A read waiting now, or the next one, runs out of time (the other side went silent).
  void expireReads() {
    std::lock_guard lock(mu_);
    expired_ = true;
    cv_.notify_all();
  }
  // Waits (bounded, real time) until a read is waiting; the timeout it was given.
  std::optional<base::Duration> awaitReader(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return readers_ > 0; })) return std::nullopt;
    return lastTimeout_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Writes block until the relay is closed (a connection whose other side stopped
  // reading), then fail.
  void stallWrites() {
    std::lock_guard lock(mu_);
    stallWrites_ = true;
  }
  // Waits (bounded, real time) until a write is blocked by stallWrites.
  bool awaitStalledWrite(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stallWrites_ && stalled_ > 0; });
  }
  void failWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }

  std::vector<base::Bytes> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  // Waits (bounded, real time) until n frames of the type were sent; false on time-out.
  bool waitFor(std::uint8_t type, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(type) >= n; });
  }
  std::size_t count(std::uint8_t type) const {
    std::lock_guard lock(mu_);
    return countLocked(type);
  }

 private:
  std::size_t countLocked(std::uint8_t type) const {
    std::size_t n = 0;
    for (const auto& f : sent_)
      if (proto::FrameType(f) == type) ++n;
    return n;
  }

  const bool keep_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> inbound_;
  std::vector<base::Bytes> sent_;
  std::size_t writes_ = 0, bytes_ = 0;
  bool closed_ = false, broken_ = false, expired_ = false, failWrites_ = false, stallWrites_ = false;
  int readers_ = 0, stalled_ = 0;
  std::function<void(std::span<const std::uint8_t>)> onWrite_;
  base::Duration lastTimeout_{};
};

}  // namespace orbivane::link::testing
