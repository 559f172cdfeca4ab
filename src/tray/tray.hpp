// The notification-area icon: a tooltip with the status, activation shows the status,
// and a small menu (status title, show status, open the log folder, exit). It runs on
// its own thread with its own loop, so it works whether or not the main window is open.
// Platform free; the Linux backend is a StatusNotifierItem with a dbusmenu on the
// session bus, or an XEmbed system-tray icon where no StatusNotifierWatcher runs.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orbivane::tray {

struct Options {
  std::string Tip = {};                      // first tooltip
  std::string LogDir = {};                   // may be empty
  std::function<std::string()> Status = {};  // may be empty
  std::function<void()> OnExit = {};         // may be empty; called once on "退出"
  // May be empty. When set (a desktop run whose main window is hidden), Activate and
  // "显示状态" call it instead of showing the status box.
  std::function<void()> OnShow = {};
};

// Status, OnExit and OnShow are called on the icon's thread.
class Tray {
 public:
  class Backend;

  // Starts the icon on its own thread; returns when it is up or failed.
  // Errors: "托盘已经创建（一个进程只允许一个）"; "添加托盘图标失败: …" when neither
  // a StatusNotifierWatcher nor an XEmbed system tray is there.
  static base::Result<std::unique_ptr<Tray>> Run(Options opts);

  void SetTip(std::string_view tip);               // any thread
  void Stop();                                     // first call only
  bool WaitDone(std::chrono::milliseconds limit);  // true when the icon's loop has ended
  ~Tray();                                         // Stop + join

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  explicit Tray(std::unique_ptr<Backend> backend);
  std::unique_ptr<Backend> backend_;
};

}  // namespace orbivane::tray
