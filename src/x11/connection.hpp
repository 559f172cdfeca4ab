// One connection to the X server named by $DISPLAY, shared by the X11 backends
// (capture, input, windows). Protocol errors are collected per connection instead of
// ending the process, and a lost server fails the calls instead of ending it.
#pragma once

#include "base/error.hpp"

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbivane::x11 {

inline constexpr const char* kServerLost = "X 服务器连接已断开";

// Xlib hands protocol errors to one process-wide handler whose default ends the
// process, and which other code in the process (a GUI toolkit) may own. So no such
// handler is installed: every error code of this connection is routed through Xlib's
// per-connection wire-to-error hook, which records the first error of the operation in
// progress and drops it. The hook finds its Connection through the display's own
// extension data, so nothing is shared between connections and threads.
//
// Like the Display itself, a Connection is used by one thread at a time; Xlib runs the
// hooks on that thread while it reads the server's answers.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The Connection that owns dpy, or nullptr for a connection of other code.
  static Connection* of(Display* dpy);

  bool ok() const { return dpy_ != nullptr; }
  Display* get() const { return dpy_; }
  bool lost() const { return lost_; }
  bool randr() const { return randr_; }
  bool xtest() const { return xtest_; }

  // Starts an operation: earlier errors are forgotten.
  void clear() { error_.reset(); }

  // Waits until the server has handled every request sent so far; the first error
  // since clear().
  std::optional<std::string> sync();

  // The first error since clear(), as "BadMatch (invalid parameter attributes)".
  std::optional<std::string> error() const;

  // "OP 失败: error", or "OP 失败" when the server said nothing.
  base::Error failure(std::string_view op) const;

 private:
  friend struct Hooks;  // Xlib's callbacks, in the source file

  Display* dpy_ = nullptr;
  bool lost_ = false;
  bool randr_ = false;
  bool xtest_ = false;
  std::optional<int> error_;  // code of the first error
};

// Holds the X server grabbed (XGrabServer) through conn while it lives. No connection of
// this process is opened or closed meanwhile: Xlib holds one process-wide lock while it
// waits for a new connection's setup, which a grabbed server does not answer, and the
// extension calls made under a grab (DAMAGE, XFixes…) need that same lock.
class ServerGrab {
 public:
  explicit ServerGrab(Connection& conn);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Connection& conn_;
};

// A connection, or "XOpenDisplay 失败: …" saying why there is none.
base::Result<std::unique_ptr<Connection>> connect();

}  // namespace orbivane::x11
