// Windows test helpers for the desktop modules: a window of the test's own at a fixed
// place, painted with known colours and recording the input it receives; and, under
// wine, a look at the X server beneath.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orbivane::testing {

// Why this process has no desktop to draw on and read back (wine without an X
// display); nothing when it has one.
std::optional<std::string> NoDesktop();

// Under wine: runs a shell command line (without double quotes) on the machine
// beneath and returns what it printed, or nothing when it did not finish in time or
// this is not wine.
std::optional<std::string> HostShell(const std::string& command);

// A borderless topmost window at a fixed place on the desktop (desktop coordinates),
// used from the thread that made it: its messages arrive there.
class Win32Window {
 public:
  struct Fill {
    int x, y, w, h;     // client coordinates
    std::uint32_t rgb;  // 0xRRGGBB
  };
  struct Message {
    UINT id;
    WPARAM wparam;
    LPARAM lparam;
  };

  Win32Window(int x, int y, int w, int h, std::uint32_t background);
  ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  HWND handle() const { return hwnd_; }

  // Paints the background and then the fills, and keeps doing so on every repaint.
  void Paint(std::vector<Fill> fills);
  // Brings the window to the front with the keyboard focus.
  void Activate();
  // Handles the messages that are waiting.
  void Pump();
  // Pumps until pred holds for the mouse and key messages received so far (the window's
  // and its thread's), or limit has passed.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The mouse and key messages received so far, forgotten after.
  std::vector<Message> Take();

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  HWND hwnd_ = nullptr;
  std::uint32_t background_;
  std::vector<Fill> fills_;
  std::vector<Message> messages_;
};

}  // namespace orbivane::testing
