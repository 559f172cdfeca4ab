// What the viewer's window tests share on every platform: a sink that records the
// window's input events and Window::Run on a thread of its own.
#pragma once

#include "ui/viewer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orbivane::proto {
inline void PrintTo(const InputEvent& e, std::ostream* os) {
  *os << "{kind " << int(e.Kind) << " at " << e.X << "," << e.Y << " button " << int(e.Button) << " down "
      << e.Down << " delta " << e.Delta << " vk 0x" << std::hex << e.VK << std::dec << "}";
}
}  // namespace orbivane::proto

namespace orbivane::ui::viewertest {

inline constexpr auto kLimit = std::chrono::seconds(10);

// Polls cond until it holds, for kLimit at most (the window system has no notice for
// what the tests look at: pixels, titles, the focus).
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Recorder final : public InputSink {
 public:
  void SendInput(const proto::InputEvent& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }

  // The events once there are n of them (all there are after kLimit), and forgets them.
  std::vector<proto::InputEvent> take(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLimit, [&] { return events_.size() >= n; });
    return std::exchange(events_, {});
  }

  // The same without the moves (kind 1) among them.
  std::vector<proto::InputEvent> takeIgnoringMoves(std::size_t n) {
    const auto notMove = [](const proto::InputEvent& e) { return e.Kind != 1; };
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLimit, [&] { return std::ranges::count_if(events_, notMove) >= std::ptrdiff_t(n); });
    std::vector<proto::InputEvent> out;
    std::ranges::copy_if(events_, std::back_inserter(out), notMove);
    events_.clear();
    return out;
  }

  // Waits (kLimit at most) for e, and forgets it with all that came before it.
  bool skipTo(const proto::InputEvent& e) {
    std::unique_lock lock(mu_);
    bool found = false;
    cv_.wait_for(lock, kLimit, [&] {
      const auto it = std::find(events_.begin(), events_.end(), e);
      if (it == events_.end()) return false;
      events_.erase(events_.begin(), it + 1);
      return found = true;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<proto::InputEvent> events_;
};

// Window::Run on a thread of its own.
class Running {
 public:
  explicit Running(std::string title, InputSink* sink = nullptr)
      : thread_([this, title = std::move(title), sink] {
          bool handed = false;
          auto r = Window::Run(title, sink, [&](std::shared_ptr<Window> w) {
            handed = true;
            created_.set_value(std::move(w));
          });
          if (!handed) created_.set_value(nullptr);
          done_.set_value(std::move(r));
        }) {
    auto f = created_.get_future();
    if (f.wait_for(kLimit) == std::future_status::ready) window = f.get();
  }

  ~Running() {
    if (window) window->Close();
    if (!ended()) ADD_FAILURE() << "Run did not return after Close";
    thread_.join();
  }

  // Run returned (waiting kLimit at most).
  bool ended() { return result_.wait_for(kLimit) == std::future_status::ready; }
  base::Result<void> result() { return result_.get(); }

  std::shared_ptr<Window> window;

 private:
  std::promise<std::shared_ptr<Window>> created_;
  std::promise<base::Result<void>> done_;
  std::shared_future<base::Result<void>> result_ = done_.get_future().share();
  std::thread thread_;
};

// A picture of four flat quadrants of 0xRRGGBB colours (alpha, which is not shown, half).
inline codec::Picture quadrants(int w, int h, std::uint32_t tl, std::uint32_t tr, std::uint32_t bl,
                                std::uint32_t br) {
  codec::Picture p{.W = w, .H = h, .RGBA = {}};
  p.RGBA.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = y < h / 2 ? (x < w / 2 ? tl : tr) : (x < w / 2 ? bl : br);
      std::uint8_t* px = &p.RGBA[(static_cast<std::size_t>(y) * w + x) * 4];
      px[0] = static_cast<std::uint8_t>(c >> 16), px[1] = static_cast<std::uint8_t>(c >> 8);
      px[2] = static_cast<std::uint8_t>(c), px[3] = 0x80;
    }
  return p;
}

inline constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff,
                               kYellow = 0xffff00, kCyan = 0x00ffff, kBlack = 0;

}  // namespace orbivane::ui::viewertest
