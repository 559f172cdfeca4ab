// The host's monitors and pictures of them. Platform free: a backend (X11 now) provides
// the functions below, and session code takes any Capturer, so tests and other picture
// sources can stand in for the screen.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbivane::screen {

// One display as the desktop reports it.
struct Monitor {
  int Index = 0;          // position in ListMonitors' result, from 0
  std::string Name = {};  // the system's name for it (X11: the RandR monitor name, e.g. "DP-1")
  int X = 0, Y = 0;       // top-left corner in desktop coordinates; may be negative
  int W = 0, H = 0;       // size in physical pixels
  bool Primary = false;
};

// A rectangle in a capturer's own coordinates (0, 0 is its top-left pixel).
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct PixelSize {
  int width = 0;
  int height = 0;
};

// One open capture source with a rectangle fixed at creation. Used by one thread at a
// time. Implementations call Close() from their destructor.
class Capturer {
 public:
  virtual ~Capturer() = default;
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Size of the captured rectangle.
  virtual PixelSize Size() const = 0;

  // Bytes per row of Grab's pixels.
  int Stride() const { return Size().width * 4; }

  // Captures the rectangle: exactly width × height × 4 bytes, rows from the top down
  // with no padding, each pixel the bytes B, G, R and one byte without meaning. The
  // span is the same buffer on every call, overwritten by the next Grab and valid until
  // then or Close. A failure leaves the capturer usable; the caller may retry.
  virtual base::Result<std::span<const std::uint8_t>> Grab() = 0;

  // Whether the rectangle may have changed since the last Grab, without reading any
  // pixels: false only when the system said nothing was drawn (X11: the DAMAGE
  // extension); true when it cannot tell, so that the caller grabs as it always did.
  virtual bool MayHaveChanged() { return true; }

  // Where the last Grab may differ from the one before it: every changed pixel lies in
  // one of these rectangles (there may be unchanged pixels in them too). Nothing when
  // the system cannot tell (no change notices, the first grab, a resized screen): then
  // anything may have changed.
  virtual std::optional<std::vector<Rect>> Damaged() const { return std::nullopt; }

  // Starts calling notify, from a thread of the capturer, soon after anything is drawn
  // in the rectangle, until Close; at most one watcher per capturer. False when the
  // system gives no such notices, and the caller keeps polling. A notice may come
  // before MayHaveChanged says true: take it as a change.
  virtual bool WatchChanges(std::function<void()> notify) {
    (void)notify;
    return false;
  }

  // Releases the source; later grabs fail. Harmless when repeated.
  virtual void Close() = 0;

 protected:
  Capturer() = default;
};

// The active monitors, in the order the system reports them. Any thread.
base::Result<std::vector<Monitor>> ListMonitors();

// A capturer on the primary monitor (the first one when none is primary), or on the
// whole screen when the monitors cannot be listed.
base::Result<std::unique_ptr<Capturer>> New();

// A capturer on the monitor at position index of ListMonitors' result.
base::Result<std::unique_ptr<Capturer>> NewMonitor(int index);

// The position of the monitor New captures: the first primary one, else 0; -1 for an
// empty list.
int PrimaryIndex(std::span<const Monitor> monitors);

}  // namespace orbivane::screen
