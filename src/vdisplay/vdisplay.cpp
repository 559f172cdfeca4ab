/*
 * Turns a controller's request into calls on a Driver and works out mode timings for a display.
 * Apply performs at most one change, logs the outcome to an optional logger and always ends with
 * Snapshot, so a failed request is still answered with the current state. The timing calculation
 * and the name test use neither the driver nor any shared state.
 */
#include "vdisplay/vdisplay.hpp"

namespace orbivane::vdisplay {

namespace {

template <class... A>
void logf(logging::Logger* logger, fmt::format_string<A...> f, A&&... a) {
  if (logger != nullptr) logger->Printf(f, std::forward<A>(a)...);
}

}  // namespace

proto::VDisplayState Snapshot(Driver& driver) {
  proto::VDisplayState state;
  // On failure only the error is filled in and the counts stay zero. Otherwise Total covers all
  // the driver's displays, Count and Names just the attached ones.
  auto list = driver.Monitors();
  if (!list) {
    state.Err = list.error().text();
    return state;
  }
  state.Total = static_cast<int>(list->size());
  for (const Monitor& m : *list) {
    if (!m.Attached) continue;
    ++state.Count;
    state.Names.push_back(m.Name);
  }
  return state;
}

Change Apply(Driver& driver, std::string_view op, logging::Logger* logger) {
  Change change;
  if (op == proto::VDisplayAdd) {
    if (auto name = driver.Attach()) {
      logf(logger, "[虚拟屏] 已接入 {}", *name);
      change.Attached = std::move(*name);
    } else {
      logf(logger, "[虚拟屏] 新增失败: {}", name.error());
    }
  } else if (op == proto::VDisplayRemove) {
    if (auto list = driver.Monitors(); !list) {
      logf(logger, "[虚拟屏] 枚举失败: {}", list.error());
    } else {
      // Points into the list, which lives until the end of this branch. The comparison is strict,
      // so of two displays at the same X the first listed is taken; the null test lets a negative
      // X win too.
      const Monitor* rightmost = nullptr;
      for (const Monitor& m : *list)
        if (m.Attached && (rightmost == nullptr || m.X > rightmost->X)) rightmost = &m;
      if (rightmost == nullptr) {
        logf(logger, "[虚拟屏] 当前没有接入的虚拟屏");
      } else if (auto r = driver.Detach(rightmost->Name); !r) {
        logf(logger, "[虚拟屏] 移除 {} 失败: {}", rightmost->Name, r.error());
      } else {
        logf(logger, "[虚拟屏] 已移除 {}", rightmost->Name);
        change.Detached = rightmost->Name;
      }
    }
  }
  // Read again after the change, so the report shows what the driver now has.
  change.State = Snapshot(driver);
  return change;
}

bool isVirtualOutput(std::string_view name) {
  return name.starts_with("DUMMY") || name.starts_with("VIRTUAL") || name.starts_with("Virtual-");
}

// Needs a refresh above zero and well below 1818 Hz, where the 550 µs would use up the whole
// frame. For 2560×1440 at 60 Hz a line takes about 11.17 µs.
Timings cvtTimings(int width, int height, double refresh) {
  constexpr int kGranularity = 8;      // pixels
  constexpr int kMinVPorch = 3;        // lines
  constexpr int kMinVBackPorch = 6;    // lines
  constexpr double kMinVSyncBP = 550;  // µs of vertical sync and back porch
  constexpr int kClockStep = 250;      // kHz
  constexpr int kHSyncPercent = 8;
  // The blanking formula's gradient and offset, with its weighting already applied.
  constexpr double kCPrime = (40.0 - 20.0) * 128.0 / 256.0 + 20.0;
  constexpr double kMPrime = 128.0 * 600.0 / 256.0;

  Timings t;
  t.HDisplay = (width + kGranularity - 1) / kGranularity * kGranularity;
  t.VDisplay = height;
  // The vertical sync width tells the aspect ratio.
  const int v = t.VDisplay, h = t.HDisplay;
  // Kept when no ratio fits, as for 1366×768, whose width has become 1368.
  int vsync = 10;
  if (v % 3 == 0 && v * 4 / 3 == h)
    vsync = 4;
  else if (v % 9 == 0 && v * 16 / 9 == h)
    vsync = 5;
  else if (v % 10 == 0 && v * 16 / 10 == h)
    vsync = 6;
  else if ((v % 4 == 0 && v * 5 / 4 == h) || (v % 9 == 0 && v * 15 / 9 == h))
    vsync = 7;

  const double hPeriod = (1e6 / refresh - kMinVSyncBP) / (v + kMinVPorch);  // µs
  // 550 / 11.17 is 49.2, so 50 lines, and VTotal is 1440 + 50 + 3 = 1493.
  int vSyncAndBackPorch = static_cast<int>(kMinVSyncBP / hPeriod) + 1;
  if (vSyncAndBackPorch < vsync + kMinVBackPorch) vSyncAndBackPorch = vsync + kMinVBackPorch;
  t.VTotal = v + vSyncAndBackPorch + kMinVPorch;

  double blankPercent = kCPrime - kMPrime * hPeriod / 1000.0;
  // 640×480 at 60 Hz comes just under 20 and is raised, giving 160 blank pixels.
  if (blankPercent < 20) blankPercent = 20;
  int hBlank = static_cast<int>(h * blankPercent / (100.0 - blankPercent));
  // A multiple of 16, so that half of it is still whole cells: 930 becomes 928, and the sync ends
  // at 2560 + 464 = 3024.
  hBlank -= hBlank % (2 * kGranularity);
  t.HTotal = h + hBlank;

  t.ClockKHz = static_cast<int>(t.HTotal * 1000.0 / hPeriod);
  t.ClockKHz -= t.ClockKHz % kClockStep;

  t.HSyncEnd = h + hBlank / 2;
  // 8 % of the line, in whole cells below it (a width of whole cells already gives
  // one cell up, as the X server's modes have it).
  const int hSyncWidth = (t.HTotal * kHSyncPercent / 100 - 1) / kGranularity * kGranularity;
  t.HSyncStart = t.HSyncEnd - hSyncWidth;
  t.VSyncStart = v + kMinVPorch;
  t.VSyncEnd = t.VSyncStart + vsync;
  return t;
}

}  // namespace orbivane::vdisplay
