// A private X server for a test: Xvfb on a display number it picks itself (-displayfd),
// so parallel tests never share or fight over a display. Nothing global is changed;
// tests point DISPLAY at name() with ScopedEnv.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace orbivane::testing {

class XvfbDisplay {
 public:
  struct Options {
    int width = 1366;
    int height = 768;
    int depth = 24;
    std::vector<std::string> extra_args = {};  // e.g. {"-extension", "MIT-SHM"}
  };

  // Starts the server and waits (bounded) until it accepts clients; throws
  // std::runtime_error with the server's output when it does not come up.
  XvfbDisplay();
  explicit XvfbDisplay(Options options);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }

  // The helper's own connection, opened on first use and kept until stop(): state that
  // the server drops with its client (RandR monitors set on it) lives as long.
  _XDisplay* display();

  // Paints a rectangle of the root window in rgb (0xRRGGBB, reduced to the screen's
  // colour depth) and returns once the server has done it.
  void fill(int x, int y, int w, int h, std::uint32_t rgb);

  // Adds a RandR monitor on the helper's connection (which keeps it alive). With
  // output, it takes over Xvfb's only output, whose automatic monitor then disappears.
  void addMonitor(const char* name, int x, int y, int w, int h, bool primary, bool output = false);

  // Ends the server now (the destructor does otherwise); harmless when repeated.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string name_;
  _XDisplay* dpy_ = nullptr;
};

}  // namespace orbivane::testing
