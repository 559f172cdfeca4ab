// A clipboard in memory for the tests of the session synchronisation: reads can be
// made to fail, and every write is counted.
#pragma once

#include "clipboard/clipboard.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orbivane::clipboard::testing {

class FakeClipboard final : public Clipboard {
 public:
  base::Result<std::string> GetText() override {
    std::function<void()> during;
    std::string text;
    {
      std::lock_guard lock(mu_);
      ++reads_;
      cv_.notify_all();
      if (failReads_ > 0) {
        --failReads_;
        return base::fail("剪贴板被占用");
      }
      text = text_;
      during = std::exchange(duringRead_, {});
    }
    if (during) during();  // after the text was taken, as a slow read of another program
    return text;
  }
  // Runs fn once in the next read, after it has taken the text.
  void duringRead(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    duringRead_ = std::move(fn);
  }
  base::Result<void> SetText(std::string_view text) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (text.find('\0') != std::string_view::npos) return base::fail("invalid argument");
    if (failWrites_) return base::fail("剪贴板被占用");
    text_ = text;
    cv_.notify_all();
    return {};
  }
  base::Result<void> SetClipboard(std::string_view text) override { return SetText(text); }

  // What another program copies.
  void copy(std::string_view text) {
    std::lock_guard lock(mu_);
    text_ = text;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The next n reads fail as a busy clipboard does.
  void failReads(int n) {
    std::lock_guard lock(mu_);
    failReads_ = n;
  }
  void failWrites(bool on) {
    std::lock_guard lock(mu_);
    failWrites_ = on;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits (in real time, bounded) until the clipboard holds text.
  bool waitText(std::string_view want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return text_ == want; });
  }
  // Waits until at least n reads were made.
  bool waitReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::function<void()> duringRead_;
  int failReads_ = 0;
  bool failWrites_ = false;
  int reads_ = 0, writes_ = 0;
};

}  // namespace orbivane::clipboard::testing
