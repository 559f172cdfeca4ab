// Remote input applied to this desktop: absolute mouse moves, buttons, wheel notches
// and keys named by Windows virtual-key codes (what the session protocol carries).
// Platform free: a backend (XTest now) provides New(), and the host session takes any
// Injector, so tests and other input sinks can stand in for the desktop.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace orbivane::inject {

// Mouse buttons as the session numbers them.
inline constexpr int ButtonLeft = 1;
inline constexpr int ButtonRight = 2;
inline constexpr int ButtonMiddle = 3;

// Positions are in pixels of the captured picture; the injector adds the origin set by
// SetOrigin (the captured monitor's top-left corner on the desktop). Used by one
// thread at a time (the session's inbound reader).
class Injector {
 public:
  virtual ~Injector() = default;
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // A move to (x, y), then the button press or release. Buttons other than 1–3 fail
  // with "未知鼠标按键" before anything is sent.
  virtual base::Result<void> Button(int button, bool down, int x, int y) = 0;
  // vk: a Windows virtual-key code.
  virtual base::Result<void> Key(std::uint16_t vk, bool down) = 0;
  virtual base::Result<void> Move(int x, int y) = 0;
  // Reads the screen's size again (after a display change).
  virtual void Refresh() = 0;
  // A move to (x, y), then delta notches (positive: away from the user).
  virtual base::Result<void> Wheel(int delta, int x, int y) = 0;
  // Where the captured picture's top-left corner lies on the desktop.
  virtual void SetOrigin(int x, int y) = 0;

 protected:
  Injector() = default;
};

// The desktop's injector (XTest on X11). Fails when there is no desktop to inject into.
base::Result<std::unique_ptr<Injector>> New();

// A position on a screenW×screenH screen as the absolute 0–65535 range of Windows'
// SendInput, which puts v on pixel ⌊v × side ÷ 65536⌋: the least v for pixel x,
// ⌈x × 65536 ÷ screenW⌉, clamped to 0–65535; (0, 0) when either side is 1 or less.
std::pair<int, int> normalize(int x, int y, int screenW, int screenH);

}  // namespace orbivane::inject
