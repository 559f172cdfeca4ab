// The privacy screen: an opaque window over every monitor of the host, so that people at
// the host cannot watch what the controller does, while the session's capture still sees
// the desktop underneath. The local user takes it down with Ctrl+Alt+Shift+P. Platform
// free: a backend (privacy_x11.cpp) provides NewOverlay; Shield is what a host session
// holds.
#pragma once

#include "base/error.hpp"
#include "logging/log.hpp"
#include "screen/cover.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace orbivane::privacy {

inline constexpr const char* kWindowClass = "OrbivanePrivacyOverlay";
inline constexpr const char* kWindowTitle = "Orbivane 隐私屏";

// The window. Its own thread does all window work; Show, Hide and Close may come from
// any thread.
class Overlay {
 public:
  virtual ~Overlay() = default;
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Spans every monitor again and shows it.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Ends the window and its thread, and returns once they are gone; after it no call
  // or key reaches the escape function. Harmless when repeated.
  virtual void Close() = 0;

 protected:
  Overlay() = default;
};

// Makes an overlay whose hot key calls onExit (on a task of its own, after hiding it).
using OverlayFactory = std::function<base::Result<std::unique_ptr<Overlay>>(std::function<void()> onExit)>;

// The platform's overlay, visible when it returns. cover, when given, names the window
// while it shows, so capturers opened with it leave it out.
base::Result<std::unique_ptr<Overlay>> NewOverlay(std::function<void()> onExit,
                                                  std::shared_ptr<screen::Cover> cover);

// The privacy screen of one session: the overlay is made on the first request and kept
// until Close; when the local user dismisses it the controller is told.
class Shield {
 public:
  using NoticeFn = std::function<base::Result<void>(std::span<const std::uint8_t>)>;

  Shield(OverlayFactory make, NoticeFn notice, std::shared_ptr<logging::Logger> logger);
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;

  // Shows or hides the screen (the inbound reader's thread). Nothing after Close.
  void Set(bool on);
  // Closes the overlay; later calls and keys do nothing.
  void Close();

 private:
  void dismissed();
  void log(const std::string& line);

  OverlayFactory make_;
  NoticeFn notice_;
  std::shared_ptr<logging::Logger> logger_;
  std::mutex mu_;  // guards the fields below
  std::unique_ptr<Overlay> overlay_;
  bool closed_ = false;
};

}  // namespace orbivane::privacy
