// Stand-ins for the parts around a host session, for tests and benchmarks: a relay
// that keeps what was sent, a picture source, an input sink that records the calls.
#pragma once

#include "ctrl/host.hpp"
#include "proto/proto.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orbivane::ctrl::testing {

// Inbound messages are queued by the test; outbound frames are kept (or only counted).
class FakeRelay final : public Relay {
 public:
  explicit FakeRelay(bool keep = true) : keep_(keep) {}

  base::Result<base::Bytes> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || broken_ || !inbound_.empty(); });
    if (!inbound_.empty()) {
      base::Bytes m = std::move(inbound_.front());
      inbound_.pop_front();
      return m;
    }
    return base::fail("relay closed");
  }

  base::Result<void> Write(std::span<const std::uint8_t> frame, base::Duration) override {
    std::lock_guard lock(mu_);
    if (closed_ || failWrites_) return base::fail("write failed");
    ++writes_;
    bytes_ += frame.size();
    if (keep_) sent_.emplace_back(frame.begin(), frame.end());
    cv_.notify_all();
    return {};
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
  bool closed_ = false, broken_ = false, failWrites_ = false;
};

// Cycles through the given pictures, one per Grab (a single picture: a static screen).
class FakeCapturer final : public screen::Capturer {
 public:
  FakeCapturer(int w, int h, std::vector<std::vector<std::uint8_t>> pictures)
      : w_(w), h_(h), pictures_(std::move(pictures)) {}
  screen::PixelSize Size() const override { return {w_, h_}; }
  base::Result<std::span<const std::uint8_t>> Grab() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("closed");
    const auto& p = pictures_[next_ % pictures_.size()];
    ++next_;
    return std::span<const std::uint8_t>(p);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Replaces every picture (the test changes the screen).
  void set(std::vector<std::uint8_t> picture) {
    std::lock_guard lock(mu_);
    pictures_ = {std::move(picture)};
  }

 private:
  int w_, h_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> pictures_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// Records every call as text, e.g. "move 150 75", "button 1 down 3 4", "key 65 up".
class FakeInjector final : public inject::Injector {
 public:
  base::Result<void> Button(int b, bool down, int x, int y) override {
    return note(fmt::format("button {} {} {} {}", b, down ? "down" : "up", x, y));
  }
  base::Result<void> Key(std::uint16_t vk, bool down) override {
    return note(fmt::format("key {} {}", vk, down ? "down" : "up"));
  }
  base::Result<void> Move(int x, int y) override { return note(fmt::format("move {} {}", x, y)); }
  void Refresh() override {}
  base::Result<void> Wheel(int d, int x, int y) override { return note(fmt::format("wheel {} {} {}", d, x, y)); }
  void SetOrigin(int x, int y) override { (void)note(fmt::format("origin {} {}", x, y)); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool waitCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  base::Result<void> note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return {};
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace orbivane::ctrl::testing
