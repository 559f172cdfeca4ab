// Stand-ins for the platform parts of a host session, for tests and benchmarks: a
// picture source, an input sink that records the calls, and a desktop that makes them.
#pragma once

#include "host/desktop.hpp"
#include "host/frame_encoder.hpp"
#include "link/fake_relay.hpp"
#include "proto/proto.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <vector>

namespace orbivane::host::testing {

using link::testing::FakeRelay;

// Cycles through the given pictures, one per Grab (a single picture: a static screen).
class FakeCapturer final : public screen::Capturer {
 public:
  FakeCapturer(int w, int h, std::vector<std::vector<std::uint8_t>> pictures)
      : w_(w), h_(h), pictures_(std::move(pictures)) {}
  screen::PixelSize Size() const override { return {w_, h_}; }
  base::Result<std::span<const std::uint8_t>> Grab() override {
    std::function<void()> grabbing;
    {
      std::lock_guard lock(mu_);
      grabbing = grabbing_;
    }
    if (grabbing) grabbing();  // outside the lock: it may take its time
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("closed");
    ++grabs_;
    if (tellsChanges_) changed_ = false;
    const auto& p = pictures_[next_ % pictures_.size()];
    ++next_;
    return std::span<const std::uint8_t>(p);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    notify_ = {};
  }
  // Replaces every picture (the test changes the screen).
  void set(std::vector<std::uint8_t> picture) { cycle({std::move(picture)}); }
  void cycle(std::vector<std::vector<std::uint8_t>> pictures) {
    std::lock_guard lock(mu_);
    pictures_ = std::move(pictures);
  }
  // With tellsChanges, MayHaveChanged says whether draw() was called since the last
  // Grab (a system with change notices); without, it always says true.
  bool MayHaveChanged() override {
    std::lock_guard lock(mu_);
    return !tellsChanges_ || changed_;
  }
  void tellChanges(bool on) {
    std::lock_guard lock(mu_);
    tellsChanges_ = on;
  }
  // Replaces every picture and notes the change; a watcher hears of it.
  void draw(std::vector<std::uint8_t> picture) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      pictures_ = {std::move(picture)};
      changed_ = true;
      notify = notify_;
    }
    if (notify) notify();
  }
  // With sendsNotices (and tellChanges), WatchChanges takes a watcher that draw() calls.
  void sendNotices(bool on) {
    std::lock_guard lock(mu_);
    sendsNotices_ = on;
  }
  bool WatchChanges(std::function<void()> notify) override {
    std::lock_guard lock(mu_);
    if (!sendsNotices_ || notify_) return false;
    notify_ = std::move(notify);
    return true;
  }
  void unwatch() {
    std::lock_guard lock(mu_);
    notify_ = {};
  }
  int grabs() const {
    std::lock_guard lock(mu_);
    return grabs_;
  }
  // Runs at every Grab (a grab that takes time on a manual clock).
  void whenGrabbing(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    grabbing_ = std::move(fn);
  }

 private:
  int w_, h_;
  mutable std::mutex mu_;
  std::function<void()> grabbing_;
  bool tellsChanges_ = false, changed_ = true;
  bool sendsNotices_ = false;
  std::function<void()> notify_;
  int grabs_ = 0;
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
  base::Result<void> Wheel(int d, int x, int y) override {
    return note(fmt::format("wheel {} {} {}", d, x, y));
  }
  void SetOrigin(int x, int y) override { (void)note(fmt::format("origin {} {}", x, y)); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls block until open() (a desktop slow to take input); entered() tells when one
  // waits.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void open() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool entered(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  bool waitCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  base::Result<void> note(std::string call) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return {};
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool held_ = false;
  int waiting_ = 0;
};

// A desktop of fakes. With no monitor added it has one unnamed screen and lists no
// monitors (so no switching); with monitors, each shows its own pictures. Every
// capturer it opens reads the screen it was opened for, so a test changes what a
// session sees through screen(); the injector it makes records into injector. It must
// outlive the sessions that use it.
class FakeDesktop final : public Desktop {
 public:
  // The screen shown when no monitor is listed (or for the primary screen).
  FakeDesktop(int w, int h, std::vector<std::vector<std::uint8_t>> pictures)
      : primary_(std::make_shared<FakeCapturer>(w, h, std::move(pictures))) {}

  // Adds a monitor showing pictures of its size; the first primary one is the primary
  // screen.
  void addMonitor(screen::Monitor m, std::vector<std::vector<std::uint8_t>> pictures) {
    std::lock_guard lock(mu_);
    m.Index = static_cast<int>(monitors_.size());
    monitors_.push_back(m);
    screens_.push_back(std::make_shared<FakeCapturer>(m.W, m.H, std::move(pictures)));
  }
  // Takes a monitor away (a display switched off); the rest are numbered again.
  void removeMonitor(const std::string& name) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      if (monitors_[i].Name != name) continue;
      monitors_.erase(monitors_.begin() + static_cast<std::ptrdiff_t>(i));
      screens_.erase(screens_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    for (std::size_t i = 0; i < monitors_.size(); ++i) monitors_[i].Index = static_cast<int>(i);
  }
  // The screen of a listed monitor, or the primary screen for nullopt.
  FakeCapturer& screen(std::optional<int> monitor = std::nullopt) {
    std::lock_guard lock(mu_);
    return monitor ? *screens_.at(static_cast<std::size_t>(*monitor)) : *primary_;
  }
  // What OpenCapturer was asked for, in order.
  std::vector<std::optional<int>> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

  FakeInjector injector;
  // Runs when a session closes a capturer of this desktop (a test holds the end up).
  std::function<void()> onCapturerClose;
  // Makes the primary screen's capturers instead (a benchmark's picture source).
  std::function<std::unique_ptr<screen::Capturer>()> makeCapturer;
  VideoEncoderFactory video;             // empty: no H.264
  std::filesystem::path downloads = "";  // empty: a folder the test does not look at
  std::vector<std::string> stun;
  std::function<std::unique_ptr<ClipboardSync>(std::function<base::Result<void>(std::string_view)>)>
      clipboard;
  std::function<std::unique_ptr<PrivacyShield>(SendFrameFn, std::shared_ptr<logging::Logger>)> privacy;
  std::function<std::unique_ptr<SessionRecorder>(int, SendFrameFn, std::shared_ptr<logging::Logger>,
                                                 base::Clock&)>
      recorder;
  VirtualDisplays* vdisplays = nullptr;

  std::vector<screen::Monitor> Monitors() override {
    std::lock_guard lock(mu_);
    return monitors_;
  }
  base::Result<std::unique_ptr<screen::Capturer>> OpenCapturer(std::optional<int> monitor) override {
    std::lock_guard lock(mu_);
    opened_.push_back(monitor);
    if (!monitor && makeCapturer) return makeCapturer();
    std::shared_ptr<FakeCapturer> src = primary_;
    if (monitor) {
      if (*monitor < 0 || static_cast<std::size_t>(*monitor) >= screens_.size())
        return base::fail(base::errorf("没有显示器 {}", *monitor));
      src = screens_[static_cast<std::size_t>(*monitor)];
    } else {
      for (std::size_t i = 0; i < monitors_.size(); ++i)
        if (monitors_[i].Primary) {
          src = screens_[i];
          break;
        }
    }
    return std::unique_ptr<screen::Capturer>(std::make_unique<view>(std::move(src), onCapturerClose));
  }
  base::Result<std::unique_ptr<inject::Injector>> NewInjector() override {
    return std::unique_ptr<inject::Injector>(std::make_unique<injectorView>(injector));
  }
  base::Result<std::unique_ptr<video::Encoder>> NewVideoEncoder(int w, int h, int fps, int kbps) override {
    if (!video) return base::fail("没有视频编码器");
    return video(w, h, fps, kbps);
  }
  std::filesystem::path DownloadDir() override { return downloads; }
  std::vector<std::string> FallbackSTUN() override { return stun; }
  std::unique_ptr<ClipboardSync> NewClipboard(
      std::function<base::Result<void>(std::string_view)> send) override {
    return clipboard ? clipboard(std::move(send)) : nullptr;
  }
  std::unique_ptr<PrivacyShield> NewPrivacy(SendFrameFn notice, std::shared_ptr<logging::Logger> l) override {
    return privacy ? privacy(std::move(notice), std::move(l)) : nullptr;
  }
  std::unique_ptr<SessionRecorder> NewRecorder(int fps, SendFrameFn notice,
                                               std::shared_ptr<logging::Logger> l,
                                               base::Clock& clock) override {
    return recorder ? recorder(fps, std::move(notice), std::move(l), clock) : nullptr;
  }
  VirtualDisplays* VDisplays() override { return vdisplays; }

 private:
  // A capturer of the session's own on a screen of the desktop.
  class view final : public screen::Capturer {
   public:
    view(std::shared_ptr<FakeCapturer> src, std::function<void()> onClose)
        : src_(std::move(src)), onClose_(std::move(onClose)) {}
    screen::PixelSize Size() const override { return src_->Size(); }
    base::Result<std::span<const std::uint8_t>> Grab() override {
      if (closed_) return base::fail("closed");
      return src_->Grab();
    }
    bool MayHaveChanged() override { return src_->MayHaveChanged(); }
    std::optional<std::vector<screen::Rect>> Damaged() const override { return src_->Damaged(); }
    bool WatchChanges(std::function<void()> notify) override { return src_->WatchChanges(std::move(notify)); }
    void Close() override {
      if (std::exchange(closed_, true)) return;
      src_->unwatch();
      if (onClose_) onClose_();
    }

   private:
    std::shared_ptr<FakeCapturer> src_;
    std::function<void()> onClose_;
    bool closed_ = false;
  };
  class injectorView final : public inject::Injector {
   public:
    explicit injectorView(FakeInjector& to) : to_(to) {}
    base::Result<void> Button(int b, bool down, int x, int y) override { return to_.Button(b, down, x, y); }
    base::Result<void> Key(std::uint16_t vk, bool down) override { return to_.Key(vk, down); }
    base::Result<void> Move(int x, int y) override { return to_.Move(x, y); }
    void Refresh() override {}
    base::Result<void> Wheel(int d, int x, int y) override { return to_.Wheel(d, x, y); }
    void SetOrigin(int x, int y) override { to_.SetOrigin(x, y); }

   private:
    FakeInjector& to_;
  };

  mutable std::mutex mu_;
  std::shared_ptr<FakeCapturer> primary_;
  std::vector<screen::Monitor> monitors_;
  std::vector<std::shared_ptr<FakeCapturer>> screens_;
  std::vector<std::optional<int>> opened_;
};

}  // namespace orbivane::host::testing
