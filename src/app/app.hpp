// The one application object: the device's status as the page and the headless
// terminal show it, the login-and-bind sequence, the temporary connection password,
// and the agent that keeps a bound device online.
#pragma once

#include "api/api.hpp"
#include "app/config.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "clipboard/clipboard.hpp"
#include "host/agent.hpp"
#include "logging/log.hpp"
#include "update/update.hpp"

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orbivane::app {

class sessionManager;

// A server address without its trailing "/" and "\" marks.
std::string withoutTrailingSlashes(std::string_view server);

// The REST client every part of the App uses: the server without trailing slashes, the
// 20-second time-out, the program's User-Agent.
api::Client newRESTClient(std::string_view server);

// One row of the page's list of remote sessions.
struct SessionInfo {
  std::string ID;
  std::string Code;
  std::string Alias;
  std::string State;
  std::string Duration;  // "%02d:%02d"
  bool Privacy = false;
  bool Recording = false;
  int VDScreens = 0;
  int VDTotal = 0;
  std::string OS;  // the host's system as the server knows it ("windows", "linux"); may be empty
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
constexpr auto json_fields(std::type_identity<SessionInfo>) {
  using namespace base::json;
  return std::tuple{field("id", &SessionInfo::ID),           field("code", &SessionInfo::Code),
                    field("alias", &SessionInfo::Alias),     field("state", &SessionInfo::State),
                    field("duration", &SessionInfo::Duration), field("privacy", &SessionInfo::Privacy),
                    field("recording", &SessionInfo::Recording), field("vdScreens", &SessionInfo::VDScreens),
                    field("vdTotal", &SessionInfo::VDTotal),     field("os", &SessionInfo::OS)};
}

// The snapshot the page renders.
struct State {
  bool Bound = false;
  std::string DeviceCode;
  std::string DeviceName;
  std::string TempPassword;
  std::string Status;
  std::string SessionState;  // "offline", "online", "busy"
  std::string Email;
  std::string Server;
  std::string Version;
  std::string OS;
  bool Autostart = false;
  std::vector<SessionInfo> Sessions;
  friend bool operator==(const State&, const State&) = default;
};
constexpr auto json_fields(std::type_identity<State>) {
  using namespace base::json;
  return std::tuple{field("bound", &State::Bound),
                    field("device_code", &State::DeviceCode),
                    field("device_name", &State::DeviceName),
                    field("temp_password", &State::TempPassword),
                    field("status", &State::Status),
                    field("session_state", &State::SessionState),
                    field("email", &State::Email),
                    field("server", &State::Server),
                    field("version", &State::Version),
                    field("os", &State::OS),
                    field("autostart", &State::Autostart),
                    field("sessions", &State::Sessions)};
}

// Where the App's events go: the page (through the desktop shell) or the headless
// terminal. Called without any App lock held, from the App's threads.
struct Events {
  std::function<void(const State&)> OnState = {};
  std::function<void(const std::vector<SessionInfo>&)> OnSessions = {};
  std::function<void(std::string_view)> OnToast = {};
};

// What the App needs of the desktop around it. An empty member is filled with this
// platform's real one (platformServices); tests give their own.
struct Services {
  std::function<base::Result<void>(std::string_view text)> SetClipboard = {};
  // The clipboard that remote sessions keep in step with their hosts'; nullptr when
  // there is none (the sessions then run without clipboard sync).
  std::function<std::shared_ptr<clipboard::Clipboard>()> SessionClipboard = {};
  // Opens a folder or a web address with the desktop's handler; not waited for.
  std::function<base::Result<void>(std::string_view target)> Open = {};
  // The open-file dialog; nullopt when nothing was chosen.
  std::function<base::Result<std::optional<std::filesystem::path>>(std::string_view title)> ChooseFile = {};
  // Start at log-in: (registered, the registered command).
  std::function<base::Result<std::pair<bool, std::string>>()> AutostartStatus = {};
  std::function<base::Result<void>(const std::filesystem::path& exe, const std::vector<std::string>& args)>
      AutostartInstall = {};
  std::function<base::Result<void>()> AutostartRemove = {};
  // The diagnostics report, written into out (a partial report also on error).
  std::function<base::Result<void>(base::Writer& out, std::string_view server, const std::filesystem::path& cfgPath,
                                   std::string_view logDir)>
      Diagnose = {};
  // The program's own executable.
  std::function<base::Result<std::filesystem::path>()> Executable = {};
};

// The real services of this platform; the members with no counterpart yet fail with a
// text saying so.
Services platformServices();

// RunDiag's answer: the report, and the error that cut it short (empty when none).
struct DiagResult {
  std::string text;
  std::string error;
  friend bool operator==(const DiagResult&, const DiagResult&) = default;
};
constexpr auto json_fields(std::type_identity<DiagResult>) {
  using namespace base::json;
  return std::tuple{field("text", &DiagResult::text), field("error", &DiagResult::error)};
}

class App {
 public:
  // newApp: cfg and its file; the main logger; the log writer session loggers are made
  // on; the log folder (may be empty); the quiet switch.
  App(config cfg, std::filesystem::path cfgPath, std::shared_ptr<logging::Logger> logger,
      std::shared_ptr<base::Writer> sink, std::string logDir, bool quiet, Services services = {});
  // Stops the agent and waits for the App's tasks.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once the shell (or the headless run) is up: events start flowing, a bound
  // device goes online, and the background tasks run until runCtx ends.
  void start(Events events, const base::Context& runCtx);

  // ---- operations of the page ----
  State GetState() const;
  // Login and bind; the state also on error.
  std::pair<State, base::Result<void>> Login(std::string_view server, std::string_view email,
                                             std::string_view password);
  base::Result<std::string> RefreshPassword() { return refreshPassword(); }
  bool CopyDeviceCode();
  bool CopyDeviceInfo();
  std::pair<State, base::Result<void>> SetAlias(std::string_view name);
  base::Result<bool> ToggleAutostart();
  DiagResult RunDiag();
  update::UpdateInfo CheckUpdate();
  // Starts the download in the background; its progress comes as toasts, and a
  // finished one ends the run so that the new program can start.
  base::Result<std::string> ApplyUpdate();
  bool OpenLogs();
  // Only http and https addresses are opened.
  bool OpenWebsite();
  // True once logged out; an error when the configuration file could not be deleted
  // (the binding would come back at the next start).
  base::Result<bool> Logout();

  // ---- used inside the program ----
  void setStatus(std::string_view word, std::string_view detail);
  std::string trayStatus() const;
  base::Result<void> loginWith(std::string_view email, std::string_view password, std::string_view alias);
  base::Result<std::string> refreshPassword();
  void refreshAutostart();
  void startAgent();
  static std::string humanErr(const base::Error& err);

  // ---- remote sessions (this machine as the controller) ----
  base::Result<std::string> Connect(std::string_view code, std::string_view password);
  bool FocusSession(const std::string& id);
  bool CloseSession(const std::string& id);
  base::Result<void> TogglePrivacy(const std::string& id, bool on);
  base::Result<void> ToggleRecord(const std::string& id, bool on);
  base::Result<void> VirtualDisplay(const std::string& id, bool add);
  // Asks for the file with the open-file dialog; its name (empty when none was chosen).
  base::Result<std::string> SendFile(const std::string& id);
  // The upload of a file already chosen.
  base::Result<std::string> SendFile(const std::string& id, const std::filesystem::path& path);
  void emitSessions();
  sessionManager& sessions() { return *sessions_; }

  // The program's command-line arguments, for the restart after an update.
  void SetRestart(std::vector<std::string> args);
  // Where the tray's tip goes after every status change ("Orbivane\n" + trayStatus);
  // empty: nowhere. Any thread.
  void SetTipSink(std::function<void(std::string_view)> sink);

  // For tests: the agent's settings before it runs (shorter delays, a picture source).
  std::function<void(host::Agent&)> PrepareAgent;

 private:
  api::Client newClient() const;  // under mu_ (reads cfg_)
  void emitState();
  void toast(std::string_view text);
  // The updater for the configuration's current server (made again when it changed).
  update::Updater& updater();  // under updaterMu_
  void spawn(std::function<void()> fn);
  base::Context runContext();
  // Stops the running agent (if any) and waits for it; its later reports are ignored.
  void stopAgent();
  void pollLoop(const base::Context& ctx);
  void sessionTicker(const base::Context& ctx);

  const std::filesystem::path cfgPath_;
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<base::Writer> sink_;
  const std::string logDir_;
  const bool quiet_;
  const Services services_;

  mutable std::shared_mutex mu_;
  config cfg_;
  api::Client client_;
  std::string statusMsg_ = "启动中";
  std::string stateKey_ = "offline";
  std::string deviceC_;
  std::string tempPass_;
  bool bound_ = false;
  bool autostartOn_ = false;
  bool passwordAsked_ = false;  // a login already asked for the first password
  // One password request at a time: the last answer shown is the one the server
  // issued last, so a voided password never stays on the page.
  std::mutex passwordMu_;

  // The running agent: its own context (a child of the run context) so that logout can
  // stop it; a generation number tells its reports from those of a stopped one.
  struct runningAgent {
    std::unique_ptr<host::Agent> agent;
    std::uint64_t gen = 0;
    base::Context ctx = base::Context::background();
    std::jthread thread;
  };
  std::mutex agentMu_;
  std::unique_ptr<runningAgent> agent_;
  std::uint64_t agentGen_ = 0;  // under mu_

  // Ends with the App; before start it is also the parent of everything the App runs.
  base::Context appCtx_ = base::Context::background().with_cancel();
  std::mutex eventsMu_;
  Events events_;
  bool started_ = false;
  // The run context once started (ended also by the App's end), else appCtx_.
  base::Context runCtx_ = appCtx_;
  base::CancelRegistration appLink_;

  std::mutex tipMu_;
  std::function<void(std::string_view)> tipSink_;  // under tipMu_
  std::vector<std::string> restartArgs_;
  std::mutex updaterMu_;
  std::string updaterServer_;                  // under updaterMu_
  std::unique_ptr<update::Updater> updater_;  // under updaterMu_

  base::TaskSet tasks_;
  // Every served session's platform services; outlives the agent.
  std::unique_ptr<host::Desktop> desktop_ = host::NewDesktop();

  // Last: it ends (closing its windows) before everything it uses.
  std::unique_ptr<sessionManager> sessions_;
};

}  // namespace orbivane::app
