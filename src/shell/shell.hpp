// The desktop shell: the main window showing the page, and the process-level dialogs.
// Platform free; the Linux backend is GTK 3 + WebKitGTK (shell_gtk.cpp).
//
// Thread rules: Run() on the thread that owns the window (it becomes the toolkit's
// thread) and only once per process; Quit(), Raise() and ChooseFile() from any thread
// while Run() runs. messageBox/confirmYesNo are meant for when no window runs (modes of
// the command line); like the free ChooseFile they may be called from any thread, and
// while a window runs they are shown over it, on its thread.
#pragma once

#include "base/error.hpp"
#include "shell/bridge.hpp"
#include "shell/page.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbivane::shell {

struct WindowSettings {
  std::string title = "Orbivane";
  int width = 1040, height = 720;
  int minWidth = 880, minHeight = 600;
  // Painted before the page loads.
  std::uint8_t red = 11, green = 15, blue = 22, alpha = 255;
  // Starts without showing the window (a run that lives in the tray); Raise() shows it.
  bool hidden = false;
  // Where the page's files come from (tests give their own).
  std::function<const PageFile*(std::string_view path)> files = FindPageFile;
};

struct Hooks {
  // Once the window exists, on the window's thread.
  std::function<void()> onStartup = {};
  // When the window is being closed (or Quit() was asked), before Run() returns.
  std::function<void()> onShutdown = {};
  // The page marked itself ready (its first state is rendered).
  std::function<void()> onReady = {};
};

// True when a window can be opened here (X11: the display named by DISPLAY answers).
bool WindowAvailable();

class Window {
 public:
  Window() = default;
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window with the page served from the built-in files, calls through
  // bridge, and blocks until the window is closed or Quit() is asked. A crashed page
  // process is reloaded. An error when no window can be opened, or when this process
  // has had its window already. The bridge must outlive Run().
  virtual base::Result<void> Run(const WindowSettings& settings, Bridge& bridge, Hooks hooks) = 0;
  // Closes the window (onShutdown runs), so that Run() returns. Asked before Run()
  // has started, it makes Run() close right after onStartup.
  virtual void Quit() = 0;
  // Brings the window to the front (a second start of the program asks for it).
  virtual void Raise() = 0;
  // The open-file dialog (one file), over the window; nullopt when nothing was chosen
  // or the window closed meanwhile. Blocks the calling thread until the user has
  // chosen; on the window's own thread it is the toolkit's dialog, run nested.
  virtual base::Result<std::optional<std::filesystem::path>> ChooseFile(std::string_view title) = 0;
};

// The platform's window (one per process).
std::unique_ptr<Window> NewWindow();

// The open-file dialog without a main window (the browser transport under a display):
// the desktop portal's file chooser when one answers, else the toolkit's dialog.
base::Result<std::optional<std::filesystem::path>> ChooseFile(std::string_view title);

// Opens a folder or an address with the desktop's handler (xdg-open), in the
// background: not waited for, the target only ever an argument.
base::Result<void> OpenWithDesktop(std::string_view target);

// A modal information box; on the terminal when no window can be opened.
void messageBox(std::string_view caption, std::string_view text);
// A modal Yes/No question; true only for Yes. On the terminal (y/N from standard
// input) when no window can be opened.
bool confirmYesNo(std::string_view caption, std::string_view text);

}  // namespace orbivane::shell
