// The controller side's registry of remote sessions: each Connect opens a viewer
// window and a controller session behind it; the page lists them and sends its
// per-session commands here.
#pragma once

#include "app/app.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/tasks.hpp"
#include "base/error.hpp"
#include "codec/jpeg.hpp"
#include "client/session.hpp"
#include "ui/viewer.hpp"

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbivane::app {

// A viewer window as the manager uses it.
class viewer {
 public:
  virtual ~viewer() = default;
  virtual void Present(const codec::Picture& picture) = 0;
  virtual void SetTitle(std::string_view text) = 0;
  virtual void Focus() = 0;
  virtual void Close() = 0;
};

// Opens a window and runs it until it is destroyed, calling ready on its thread once
// it exists (the viewer of ui::Window; tests pass a stand-in).
using openViewerFn = std::function<base::Result<void>(std::string_view title, ui::InputSink* sink,
                                                      std::function<void(std::shared_ptr<viewer>)> ready)>;
openViewerFn desktopViewer();

// What the manager needs from the App.
struct sessionEnv {
  std::function<config()> Config;  // a copy of the configuration
  std::shared_ptr<logging::Logger> Logger;
  std::shared_ptr<base::Writer> Sink;  // session loggers are made on it
  bool Quiet = false;
  std::function<base::Context()> RunContext;
  std::function<void()> EmitSessions;
  std::function<void(std::string_view)> Toast;
  openViewerFn OpenViewer = desktopViewer();
  link::DialOptions Dial = {};
  // Each session's local clipboard (client::Controller::OpenClipboard).
  std::function<std::shared_ptr<clipboard::Clipboard>()> Clipboard = {};
};

// "%02d:%02d" of whole minutes (not wrapped at 60) and seconds.
std::string sessionDuration(base::Duration d);

// Only the ASCII digits of code, in order.
std::string digitsOf(std::string_view code);

class sessionManager {
 public:
  explicit sessionManager(sessionEnv env) : env_(std::move(env)) {}
  // Cancels every session and waits for their tasks.
  ~sessionManager();
  sessionManager(const sessionManager&) = delete;
  sessionManager& operator=(const sessionManager&) = delete;

  // The App's operations.
  base::Result<std::string> Connect(std::string_view code, std::string_view password);
  bool FocusSession(const std::string& id);
  bool CloseSession(const std::string& id);
  base::Result<void> TogglePrivacy(const std::string& id, bool on);
  base::Result<void> ToggleRecord(const std::string& id, bool on);
  base::Result<void> VirtualDisplay(const std::string& id, bool add);
  // Starts the upload of a chosen file; the file's name at once.
  base::Result<std::string> SendFile(const std::string& id, const std::filesystem::path& path);

  std::vector<SessionInfo> list() const;
  bool anyActive() const;
  void closeAll();

  // Blocks until no session is left or ctx ends; the error of the last session that
  // failed to connect, if any.
  std::optional<std::string> waitUntilEmpty(const base::Context& ctx);

 private:
  struct remoteSession;
  std::string connect(const std::string& code, std::string_view password);
  std::shared_ptr<remoteSession> get(const std::string& id) const;
  // The entry's controller session, or the error a command on it gets.
  base::Result<std::shared_ptr<client::Session>> sessionOf(const std::string& id) const;
  // A request to the entry's session; the toast done when it went out.
  template <class F>
  base::Result<void> command(const std::string& id, F call, std::string_view done) const;
  void remove(const std::string& id);
  void open(std::shared_ptr<remoteSession> s, std::string password);
  void connectAndRun(std::shared_ptr<remoteSession> s, std::string password, base::Context ctx);
  void spawn(std::function<void()> fn);
  void emit() const {
    if (env_.EmitSessions) env_.EmitSessions();
  }
  void toast(std::string_view text) const {
    if (env_.Toast) env_.Toast(text);
  }

  const sessionEnv env_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int seq_ = 0;
  std::map<std::string, std::shared_ptr<remoteSession>> items_;
  std::optional<std::string> lastFailure_;

  base::TaskSet tasks_;
};

}  // namespace orbivane::app
