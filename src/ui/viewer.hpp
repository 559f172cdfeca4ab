// The remote session's viewer window: shows the host's pictures scaled to fit (aspect
// kept, black bars around) and turns the local mouse, wheel and keyboard into the
// session's input events. Each window has its own thread (the one that calls Run) and
// its own event loop; the platform part (X11 or Win32) lives in viewer_<platform>.cpp.
#pragma once

#include "base/error.hpp"
#include "codec/jpeg.hpp"
#include "proto/proto.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace orbivane::ui {

// Receives the window's input events, on the window's thread.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void SendInput(const proto::InputEvent& e) = 0;
};

class Window {
 public:
  // Creates the window, calls onCreated with it on the window's thread once it exists,
  // runs the event loop, and returns when the window has been destroyed (close box or
  // Close()). Blocks the caller for the window's life. Without a sink, input is
  // dropped. Fails with "创建窗口失败: …" when there is no display or no window.
  static base::Result<void> Run(std::string_view title, InputSink* sink,
                                std::function<void(std::shared_ptr<Window>)> onCreated);

  // Any thread. Copies the picture (W×H, R,G,B,A packed rows) and has it painted; the
  // first picture sizes the window once. A picture without pixels for its size is
  // ignored.
  void Present(const codec::Picture& picture);
  // Any thread. A text holding a NUL character is ignored.
  void SetTitle(std::string_view text);
  // Any thread: raise the window and give it the input focus.
  void Focus();
  // Any thread: the window is destroyed on its own thread, and Run returns.
  void Close();
  // After destruction every call above does nothing visible (the owner may keep
  // calling until its session ends).

  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  struct Impl;  // the platform's part

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  // Made by Run only (Token is private).
  Window(Token, std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Where the remote picture is drawn in a cw×ch client area: scaled by the smaller of
// the two ratios (above 1 for small remote screens), sizes truncated, centred. All zero
// when either area is empty.
struct FitRect {
  double scale = 0;
  int dw = 0, dh = 0, ox = 0, oy = 0;
};
FitRect fitRect(int cw, int ch, int remoteW, int remoteH);

// The remote position of client point (x, y); points on the bars map to the nearest
// edge. (0, 0) when there is no picture or no client area.
std::pair<int, int> mapPoint(int x, int y, int cw, int ch, int remoteW, int remoteH);

// The client size the window takes for its first picture: the picture's size, each side
// limited to 90 % of the screen's (aspect not kept; the picture is letter-boxed inside).
// (0, 0) for a picture without area: the window keeps its size.
std::pair<int, int> firstFitClientSize(int remoteW, int remoteH, int screenW, int screenH);

// Wheel notches of a Windows wheel delta: delta / 120 truncated, at least ±1.
int wheelNotches(int delta);

}  // namespace orbivane::ui
