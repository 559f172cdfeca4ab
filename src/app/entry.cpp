/*
 * Picks one mode from the parsed command line and returns the process exit code. Main handles the
 * short modes itself and hands the rest to normalRun, which sets up termination, the run's context
 * and the log, then enters headlessRun, connectRun or desktopRun. Those three build an App from
 * startConfig's result and end when the shared context is cancelled or their window or sessions
 * end. The headless and desktop runs first claim the configuration folder, so two of them never
 * share one. Objects rely on reverse destruction: whatever a callback points at is declared before
 * the object holding that callback.
 */
#include "app/entry.hpp"
#include "app/app.hpp"
#include "app/session_manager.hpp"

#include "app/bindings.hpp"
#include "app/cli.hpp"
#include "app/instance.hpp"
#include "app/config.hpp"
#include "app/maintenance.hpp"
#include "app/selftest.hpp"
#include "buildinfo/buildinfo.hpp"
#include "logging/log.hpp"
#include "screen/capture.hpp"
#include "shell/browser.hpp"
#include "shell/shell.hpp"
#include "tray/tray.hpp"

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <variant>

namespace orbivane::app {

namespace {

// A mode's end: exit code 0, or its error through fatal.
int modeResult(const Process& proc, const base::Result<void>& r) {
  return r ? 0 : fatal(proc, r.error().text());
}

// The tray icon of a desktop run; stopped (waiting at most 2 s) before the App ends.
class trayIcon {
 public:
  trayIcon(App& app, const std::string& logDir, const base::Context& runCtx, std::function<void()> show,
           logging::Logger& logger)
      : app_(app) {
    // Status and OnExit are called back by the tray, so app must outlive it. The captured runCtx
    // is a copy that shares its cancellation with the run's own, so the icon's exit ends the whole
    // run.
    tray::Options o{.Tip = "Orbivane",
                    .LogDir = logDir,
                    .Status = [&app] { return app.trayStatus(); },
                    .OnExit = [runCtx] { runCtx.cancel(); },
                    .OnShow = std::move(show)};
    auto icon = tray::Tray::Run(std::move(o));
    if (!icon) {
      // A missing tray is not fatal: icon_ stays null, the object tests false, and the destructor
      // has nothing to stop.
      logger.Printf("托盘启动失败，继续运行: {}", icon.error());
      return;
    }
    icon_ = std::move(*icon);
    // The sink holds a bare pointer to the icon, which is why the destructor clears it first.
    app_.SetTipSink([t = icon_.get()](std::string_view tip) { t->SetTip(tip); });
  }
  ~trayIcon() {
    if (!icon_) return;
    // The sink goes before the icon stops, so App no longer reaches for a tray that is about to be
    // destroyed.
    app_.SetTipSink({});
    icon_->Stop();
    (void)icon_->WaitDone(std::chrono::seconds(2));
  }
  explicit operator bool() const { return icon_ != nullptr; }

 private:
  App& app_;
  std::unique_ptr<tray::Tray> icon_;
};

// Reset, load and the server option: the configuration the run starts with.
base::Result<config> startConfig(const Options& opts, const std::filesystem::path& cfgPath, logging::Logger& logger) {
  // Removal precedes loading, so the load below finds no old settings. A file that was not there
  // is fine.
  if (opts.reset) {
    std::error_code ignored;
    std::filesystem::remove(cfgPath, ignored);
    logger.Print("已清除本地配置，需要重新登录");
  }
  auto cfg = loadConfig(cfgPath);
  if (!cfg) return base::fail("读取配置失败: " + cfg.error().text());
  // The command line beats the stored server, and the built-in default fills in only when both are
  // empty.
  if (!opts.server.empty()) cfg->Server = withoutTrailingSlashes(opts.server);
  if (cfg->Server.empty()) cfg->Server = std::string(kDefaultServer);
  return cfg;
}

// One viewer window onto another device, without the main window; ends with it.
int connectRun(const Options& opts, const std::filesystem::path& cfgPath, const std::string& logDir,
               const Process& proc, const std::shared_ptr<logging::Logger>& mainLogger,
               const std::shared_ptr<base::Writer>& sink, const base::Context& runCtx) {
  // No claim on the configuration folder is made here, so a viewer can run beside a desktop or
  // headless run.
  auto cfg = startConfig(opts, cfgPath, *mainLogger);
  if (!cfg) return fatal(proc, cfg.error().text());
  std::optional<std::string> failure;
  {
    App app(std::move(*cfg), cfgPath, mainLogger, sink, logDir, opts.quiet);
    auto id = app.Connect(opts.connect, opts.connect_pass);
    if (!id) return fatal(proc, id.error().text());
    // Blocks until the last session has ended or the run is cancelled.
    failure = app.sessions().waitUntilEmpty(runCtx);
    if (runCtx.done()) {
      // On cancellation the sessions are still open. They are closed, then awaited on a context
      // that nobody cancels, so App is destroyed only after they are gone.
      app.sessions().closeAll();
      failure = app.sessions().waitUntilEmpty(base::Context::background());
    }
  }
  mainLogger->Print("已退出");
  if (failure) return fatal(proc, *failure);
  return 0;
}

// Why the configuration folder is taken, said to the run that cannot start.
std::string takenBy(const OtherRun& other) {
  // Checked first, because the kind is only consulted for a run that answered.
  if (!other.answered) return "Orbivane 已在运行（同一份配置），它没有应答；请先结束它";
  if (other.kind == RunKind::kDesktop)
    return "Orbivane 桌面版已在运行（同一份配置、同一个设备令牌不能同时在线两处）；请先退出它";
  return "无界面的 Orbivane 已在运行（同一份配置、同一个设备令牌不能同时在线两处）；请先结束它";
}

// The host without a window: online, answering sessions, its code and password on
// the terminal.
int headlessRun(const Options& opts, const std::filesystem::path& cfgPath, const std::string& logDir,
                const Process& proc, const std::shared_ptr<logging::Logger>& mainLogger,
                const std::shared_ptr<base::Writer>& sink,
                const base::Context& runCtx) {
  logging::Logger& logger = *mainLogger;
  // The claim lives until this function returns, past the end of App. It also comes before
  // startConfig, so -reset cannot delete the configuration of a run that is still using it.
  auto claim = Instance::Claim(cfgPath.parent_path(), RunKind::kHeadless, {});
  if (!claim) return fatal(proc, claim.error().text());
  if (auto* other = std::get_if<OtherRun>(&*claim)) return fatal(proc, takenBy(*other));

  // Every session would fail at once without a screen to share: say so now.
  if (auto monitors = screen::ListMonitors(); !monitors || monitors->empty()) {
    const std::string why =
        "无界面运行需要可用的 X 显示（DISPLAY）：" + (monitors ? std::string("没有显示器") : monitors.error().text());
    logger.Print(why);
    return fatal(proc, why);
  }

  const std::jthread firewallTask = startFirewallTask(mainLogger);
  auto cfg = startConfig(opts, cfgPath, logger);
  if (!cfg) return fatal(proc, cfg.error().text());
  {
    // Read before the configuration is moved into App. A stored token makes the email and password
    // options have no effect.
    const bool bound = !cfg->DeviceToken.empty();
    App app(std::move(*cfg), cfgPath, mainLogger, sink, logDir, opts.quiet);
    registerAppEntry(logger);
    std::optional<std::string> loginFailure;
    if (!bound && !opts.email.empty() && !opts.password.empty()) {
      if (auto r = app.loginWith(opts.email, opts.password, opts.alias); !r) {
        logger.Printf("命令行登录失败: {}", r.error());
        loginFailure = "命令行登录失败: " + r.error().text();
      }
    }
    // Asks App rather than the flag above, since a successful login has bound the device in the
    // meantime.
    if (!app.GetState().Bound) {
      const std::string why =
          loginFailure ? *loginFailure : "无界面运行需要已绑定的设备：首次运行请加上 -email 邮箱 -password 密码 登录";
      // A login failure was already logged where it happened, so only the other reason is logged
      // here.
      if (!loginFailure) logger.Print(why);
      return fatal(proc, why);
    }
    // The terminal is this host's screen: the code and password go there, never to the log.
    struct printedLine {
      std::mutex mu;
      std::string code, password;
      bool detached = false;
    };
    // Shared with the callback, which therefore does not depend on this block's locals.
    auto printed = std::make_shared<printedLine>();
    Events events;
    events.OnState = [out = proc.out, printed, silent = opts.silent, detach = proc.freeConsole](const State& s) {
      if (s.DeviceCode.empty() || s.TempPassword.empty()) return;
      std::lock_guard lock(printed->mu);
      if (printed->detached) return;
      // States arrive for other reasons too, so an unchanged pair is not repeated: code A with
      // password 1 twice prints one line, and password 2 after it prints another.
      if (printed->code == s.DeviceCode && printed->password == s.TempPassword) return;
      printed->code = s.DeviceCode;
      printed->password = s.TempPassword;
      (void)out->Write(fmt::format("设备码 {}  临时密码 {}\n", s.DeviceCode, s.TempPassword));
      // -silent: the line is said once, then the terminal is let go.
      if (silent && detach) {
        // Happens after the write and under the lock, so the first line reaches the terminal and
        // later changes print nothing.
        detach();
        printed->detached = true;
      }
    };
    app.start(std::move(events), runCtx);
    runCtx.wait();
  }
  logger.Print("已退出");
  return 0;
}

// The application with its page: in the desktop window, or in a browser over a
// loopback address (-ui-listen).
int desktopRun(const Options& opts, const std::filesystem::path& cfgPath, const std::string& logDir,
               const Process& proc, const std::shared_ptr<logging::Logger>& mainLogger,
               const std::shared_ptr<base::Writer>& sink, const base::Context& runCtx,
               std::chrono::steady_clock::time_point started, std::span<const std::string> args) {
  logging::Logger& logger = *mainLogger;
  const bool inBrowser = !opts.ui_listen.empty();
  if (!inBrowser && !shell::WindowAvailable())
    return fatal(proc, "没有可用的图形显示（DISPLAY）；可加上 -ui-listen 127.0.0.1:0 在浏览器里打开界面");

  // Declared before the claim, App and the tray, which all capture its bare pointer, so it is
  // destroyed after them.
  std::unique_ptr<shell::Window> window = inBrowser ? nullptr : shell::NewWindow();
  if (!inBrowser && !window) return fatal(proc, "界面启动失败: 此平台没有桌面窗口");
  auto pageAddress = std::make_shared<std::pair<std::mutex, std::string>>();
  // Serves a second desktop run: raises this window and hands back the page address, which stays
  // empty until the browser server is up.
  auto claim = Instance::Claim(cfgPath.parent_path(), RunKind::kDesktop, [w = window.get(), pageAddress] {
    if (w) w->Raise();
    std::lock_guard lock(pageAddress->first);
    return pageAddress->second;
  });
  if (!claim) return fatal(proc, claim.error().text());
  if (auto* other = std::get_if<OtherRun>(&*claim)) {
    // Only another desktop run that answered counts as success, with exit code 0. A headless or
    // silent holder of the folder is fatal.
    if (!other->answered || other->kind != RunKind::kDesktop) return fatal(proc, takenBy(*other));
    logger.Print("Orbivane 已在运行，已切换到它的窗口");
    if (!other->detail.empty()) (void)proc.out->Write("界面地址: " + other->detail + "\n");
    return 0;
  }

  const std::jthread firewallTask = startFirewallTask(mainLogger);
  auto cfg = startConfig(opts, cfgPath, logger);
  if (!cfg) return fatal(proc, cfg.error().text());
  const bool bound = !cfg->DeviceToken.empty();
  Services services;
  if (window) {
    services.ChooseFile = [w = window.get()](std::string_view title) { return w->ChooseFile(title); };
  }
  {
    // Outlives App, which is declared after it.
    shell::Bridge bridge;
    App app(std::move(*cfg), cfgPath, mainLogger, sink, logDir, opts.quiet, std::move(services));
    app.SetRestart(std::vector<std::string>(args.begin(), args.end()));
    registerAppEntry(logger);
    // -tray -silent lives in the tray: the window shows when the icon asks for it.
    std::optional<trayIcon> icon;
    if (opts.tray) {
      std::function<void()> show;
      if (window && opts.silent) show = [w = window.get()] { w->Raise(); };
      icon.emplace(app, logDir, runCtx, std::move(show), logger);
    }
    // Hiding needs a tray icon that really started. With -tray -silent and a failed tray this is
    // false, so the window shows instead of being unreachable.
    const bool hidden = window && opts.silent && icon && *icon;
    if (!bound && !opts.email.empty() && !opts.password.empty()) {
      // Unlike the headless run, a failed login does not end this one; the page still opens.
      if (auto r = app.loginWith(opts.email, opts.password, opts.alias); !r) logger.Printf("命令行登录失败: {}", r.error());
    }
    bindOperations(app, bridge);
    // The flag is shared by copies of onReady, so a page that reports ready again does not log a
    // second time.
    auto ready = std::make_shared<std::once_flag>();
    auto onReady = [&logger, started, ready] {
      std::call_once(*ready, [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        logger.Printf("界面已就绪（启动后 {} ms）", ms.count());
      });
    };

    if (inBrowser) {
      bridge.onMark([&](std::string_view mark) {
        if (mark == "ready") onReady();
      });
      auto server = shell::BrowserBridge::Start(opts.ui_listen, bridge);
      if (!server) {
        bridge.close();
        return fatal(proc, "界面启动失败: " + server.error().text());
      }
      {
        // The claim's callback reads the address under the same lock, possibly while this is being
        // written.
        std::lock_guard lock(pageAddress->first);
        pageAddress->second = (*server)->Url();
      }
      // The address carries the page's key: the terminal only, never the log.
      (void)proc.out->Write("界面地址: " + (*server)->Url() + "\n");
      // Let go only after the address is written, or the user would never see it.
      if (opts.silent && proc.freeConsole) proc.freeConsole();
      app.start(pageEvents(bridge), runCtx);
      runCtx.wait();
      app.sessions().closeAll();
      server->reset();
    } else {
      // Turns a cancelled context, from a signal or the tray's exit, into the window's quit. The
      // registration lasts for this branch, within the window's lifetime.
      auto quitOnCancel = runCtx.on_cancel([w = window.get()] { w->Quit(); });
      shell::Hooks hooks{
          .onStartup =
              [&] {
                // What went wrong before the window was up reached the terminal; now it may go.
                if (opts.silent && proc.freeConsole) proc.freeConsole();
                app.start(pageEvents(bridge), runCtx);
              },
          .onShutdown =
              [&] {
                // Sessions are closed while App and the bridge still exist, before the
                // cancellation reaches everyone else.
                app.sessions().closeAll();
                runCtx.cancel();
              },
          .onReady = onReady,
      };
      shell::WindowSettings settings;
      settings.hidden = hidden;
      if (auto r = window->Run(settings, bridge, std::move(hooks)); !r)
        logger.Printf("界面启动失败: {}", r.error());
      // Also covers a Run that failed without reaching its shutdown hook.
      runCtx.cancel();
    }
    bridge.close();
  }
  logger.Print("已退出");
  return 0;
}

int normalRun(const Options& opts, const std::filesystem::path& cfgPath, const std::string& logDir,
              const Process& proc, std::span<const std::string> args) {
  const auto started = std::chrono::steady_clock::now();
  // -silent lets the terminal go; before any thread starts, since it forks.
  if (opts.silent && proc.detach) proc.detach();
  // The window's toolkit, before any thread starts (setenv is not safe beside them).
  if (!opts.headless && opts.connect.empty() && proc.prepareDesktop) proc.prepareDesktop();
  // Before anything starts a thread (the clock's included): the signals must reach the watch.
  std::unique_ptr<TerminationWatch> watch;
  if (proc.watchTermination) watch = proc.watchTermination();
  const base::Context runCtx = base::Context::background().with_cancel();
  if (watch) watch->cancels(runCtx);
  // Cancels on every way out, including early errors, so nothing waiting on the context is left
  // behind.
  struct CancelRun {
    base::Context ctx;
    ~CancelRun() { ctx.cancel(); }
  } cancelRun{runCtx};

  std::shared_ptr<base::Writer> console;
  if (!opts.silent) console = proc.out;
  auto log = logging::Open(logDir, "orbivane", console);
  if (!log) return fatal(proc, "日志初始化失败: " + log.error().text());
  // Declared before the logger and the modes, so the file closes only after the last line is
  // written.
  struct CloseLog {
    std::shared_ptr<base::Closer> closer;
    ~CloseLog() { (void)closer->Close(); }
  } closeLog{log->closer};

  auto mainLogger = std::make_shared<logging::Logger>(log->writer, "[Orbivane] ");
  logging::Logger& logger = *mainLogger;
  logger.Printf("版本 {}", buildinfo::VersionLine());
  if (!logDir.empty()) logger.Printf("日志目录: {}", logDir);

  // -headless outranks -connect when both are given.
  if (opts.headless) return headlessRun(opts, cfgPath, logDir, proc, mainLogger, log->writer, runCtx);
  if (!opts.connect.empty()) return connectRun(opts, cfgPath, logDir, proc, mainLogger, log->writer, runCtx);
  return desktopRun(opts, cfgPath, logDir, proc, mainLogger, log->writer, runCtx, started, args);
}

}  // namespace

int fatal(const Process& proc, std::string_view message) {
  (void)proc.err->Write(std::string(message) + "\n");
  return 1;
}

int Main(std::span<const std::string> args, const Process& proc) {
  auto parsed = ParseCommandLine(args);
  if (!parsed) {
    if (base::is(parsed.error(), ErrHelp)) {
      (void)proc.out->Write(Usage());
      return 0;
    }
    (void)proc.err->Write(parsed.error().text() + "\n" + Usage());
    return 2;
  }
  const Options& opts = *parsed;

  // Answered before configPath, which creates the configuration folder, so asking for the version
  // leaves no trace on disk.
  if (opts.version) {
    (void)proc.out->Write(buildinfo::VersionLine() + "\n");
    return 0;
  }

  auto cfgPath = configPath();
  if (!cfgPath) return fatal(proc, "定位配置目录失败: " + cfgPath.error().text());

  std::string logDir;
  // An empty folder name means no log file, so -no-log wins over -log-dir.
  if (!opts.no_log) logDir = !opts.log_dir.empty() ? opts.log_dir : logging::DefaultDir().string();

  // The order of these checks is the precedence between modes: -diag with -fix-firewall runs only
  // the firewall mode, and -uninstall with -diag only prints the report.
  if (opts.fix_firewall) return modeResult(proc, handleFixFirewall(*proc.out));
  if (opts.diag) {
    handleDiag(*proc.out, opts.server, *cfgPath, logDir);
    return 0;
  }
  if (opts.install_autostart || opts.remove_autostart || opts.autostart_status)
    return modeResult(proc, handleAutostart(opts.install_autostart, opts.remove_autostart, opts.autostart_status, *proc.out));
  if (opts.uninstall) return modeResult(proc, handleUninstall(opts.keep_data, opts.silent, *cfgPath, *proc.out));
  if (!opts.selftest.empty()) {
    if (auto r = runSelfTest(opts.selftest, *proc.out); !r)
      return fatal(proc, "自检失败: " + r.error().text());
    return 0;
  }

  return normalRun(opts, *cfgPath, logDir, proc, args);
}

}  // namespace orbivane::app
