// A window of our own that the people at the host see and the session must not (the
// privacy screen). While one is up, capturers opened with the cover picture the desktop
// as if it were not there; the rest of the time they read the screen as usual.
#pragma once

#include "base/error.hpp"
#include "screen/capture.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace orbivane::screen {

// Shared by the window's owner (which sets it) and the capturers (which read it); any
// thread.
class Cover {
 public:
  // The system's id of the window to leave out; 0 while none is up.
  std::uint64_t Window() const { return window_.load(std::memory_order_acquire); }
  // Set before the window shows and cleared after it is gone, so that no picture has
  // it in.
  void Set(std::uint64_t window) { window_.store(window, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> window_{0};
};

// Like New() for nullopt and NewMonitor(index) otherwise, composing the desktop without
// the cover's window while one is up. Where the system cannot compose, the screen is
// read as it is.
base::Result<std::unique_ptr<Capturer>> NewCovered(std::optional<int> monitor,
                                                   std::shared_ptr<const Cover> cover);

}  // namespace orbivane::screen
