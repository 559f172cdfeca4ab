// Virtual displays of the host: outputs of a virtual display driver that a controller
// can switch on beside the desktop (2560×1440, to the right of everything else) and
// switch off again. Platform free: a backend (X11 RandR now) makes the Driver; the
// session's requests and reports are built on any Driver, so they are tested without a
// display.
#pragma once

#include "base/error.hpp"
#include "logging/log.hpp"
#include "proto/vdisplay.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::vdisplay {

// The size and refresh rate of a display that is switched on.
inline constexpr int kWidth = 2560;
inline constexpr int kHeight = 1440;
inline constexpr double kRefresh = 60;

// The texts callers may show.
inline constexpr std::string_view kInstallHint =
    "系统里没有虚拟显示设备，请先安装虚拟显示驱动（如 xserver-xorg-video-dummy）";
inline constexpr std::string_view kLastScreen = "不能摘掉最后一块屏幕";

// One display of the driver.
struct Monitor {
  std::string Name;           // the system's name for it (X11: the RandR output, e.g. "DUMMY1")
  bool Attached = false;      // part of the desktop now
  int Width = 0, Height = 0;  // the current mode; 0 when not attached
  int X = 0, Y = 0;           // its place on the desktop; 0 when not attached

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The driver's displays. Every call reads the live configuration; implementations are
// safe for concurrent calls (sessions share one).
class Driver {
 public:
  virtual ~Driver() = default;
  // The driver's displays in the system's order; empty when there is no such driver.
  virtual base::Result<std::vector<Monitor>> Monitors() = 0;
  // Switches on the first display that is off, at kWidth × kHeight to the right of the
  // desktop; its name.
  virtual base::Result<std::string> Attach() = 0;
  // Switches off the display of that name (any letter case).
  virtual base::Result<void> Detach(std::string_view name) = 0;
};

// The platform's driver control (X11: the display named by DISPLAY).
std::unique_ptr<Driver> New();

// What a request did: the report for the controller and the display it switched on or
// off (empty when none), so that a session can take back what it added.
struct Change {
  proto::VDisplayState State;
  std::string Attached;
  std::string Detached;
};

// The report: attached and total displays and the attached names, or only the error.
proto::VDisplayState Snapshot(Driver& driver);

// Applies a controller's "add" or "remove" (the rightmost attached display goes), logs
// what happened, and reports the state afterwards. Other ops change nothing.
Change Apply(Driver& driver, std::string_view op, logging::Logger* logger);

// Whether an output of that name belongs to a virtual display driver: xf86-video-dummy
// ("DUMMY0"), the virtual heads of GPU drivers ("VIRTUAL1") and of virtual machines
// ("Virtual-1").
bool isVirtualOutput(std::string_view name);

// A mode line by the VESA Coordinated Video Timings formula (normal blanking), as the
// X server's own modes are made; the width is rounded up to 8 pixels.
struct Timings {
  int ClockKHz = 0;
  int HDisplay = 0, HSyncStart = 0, HSyncEnd = 0, HTotal = 0;
  int VDisplay = 0, VSyncStart = 0, VSyncEnd = 0, VTotal = 0;
  // CVT's sync polarity: horizontal negative, vertical positive.

  friend bool operator==(const Timings&, const Timings&) = default;
};
Timings cvtTimings(int width, int height, double refresh);

}  // namespace orbivane::vdisplay
