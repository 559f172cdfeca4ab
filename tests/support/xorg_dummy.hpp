// A private Xorg with the dummy video driver, for tests that need RandR outputs that
// can be switched on and off (DUMMY0 is the primary one, DUMMY1… are off). Like
// XvfbDisplay it picks its own display number (-displayfd); its configuration, log
// and config folder are in a private folder, it leaves the console as it is (no VT
// switch, no graphics mode) and reads no input devices of the machine. Xorg runs only
// as root: unavailable() says why it cannot run here.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace orbivane::testing {

class XorgDummyDisplay {
 public:
  struct Options {
    // One of the X server's standard modes.
    int width = 1024;
    int height = 768;
  };

  // Why Xorg with the dummy driver cannot run on this machine; empty when it can.
  static std::string unavailable();

  // Starts the server and waits (bounded) until it accepts clients; throws
  // std::runtime_error with the server's output when it does not come up.
  XorgDummyDisplay();
  explicit XorgDummyDisplay(Options options);
  ~XorgDummyDisplay();
  XorgDummyDisplay(const XorgDummyDisplay&) = delete;
  XorgDummyDisplay& operator=(const XorgDummyDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }

  // The helper's own connection, opened on first use and kept until stop().
  _XDisplay* display();

  // The screen's size now, as the server says.
  std::pair<int, int> size();

  // Paints a rectangle of the root window in rgb (0xRRGGBB) and returns once the
  // server has done it.
  void fill(int x, int y, int w, int h, std::uint32_t rgb);

  // Ends the server now (the destructor does otherwise); harmless when repeated.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::filesystem::path dir_;
  _XDisplay* dpy_ = nullptr;
};

}  // namespace orbivane::testing
