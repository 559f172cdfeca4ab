// The host's monitors and pictures of them. Platform free: a backend (X11 now) provides
// the functions below, and session code takes any Capturer, so tests and other picture
// sources can stand in for the screen.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <memory>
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
