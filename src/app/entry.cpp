#include "app/entry.hpp"
#include "app/app.hpp"
#include "app/session_manager.hpp"

#include "app/cli.hpp"
#include "app/config.hpp"
#include "app/selftest.hpp"
#include "buildinfo/buildinfo.hpp"
#include "logging/log.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <mutex>

namespace orbivane::app {

namespace {

// A mode whose handler this build does not have yet: said plainly, never pretended.
int notProvided(const Process& proc, std::string_view option) {
  return fatal(proc, fmt::format("-{}: 此版本尚未提供", option));
}

// Reset, load and the server option: the configuration the run starts with.
base::Result<config> startConfig(const Options& opts, const std::filesystem::path& cfgPath, logging::Logger& logger) {
  if (opts.reset) {
    std::error_code ignored;
    std::filesystem::remove(cfgPath, ignored);
    logger.Print("已清除本地配置，需要重新登录");
  }
  auto cfg = loadConfig(cfgPath);
  if (!cfg) return base::fail("读取配置失败: " + cfg.error().text());
  if (!opts.server.empty()) cfg->Server = withoutTrailingSlashes(opts.server);
  if (cfg->Server.empty()) cfg->Server = std::string(kDefaultServer);
  return cfg;
}

// One viewer window onto another device, without the main window; ends with it.
int connectRun(const Options& opts, const std::filesystem::path& cfgPath, const std::string& logDir,
               const Process& proc, const std::shared_ptr<logging::Logger>& mainLogger,
               const std::shared_ptr<base::Writer>& sink, const base::Context& runCtx) {
  auto cfg = startConfig(opts, cfgPath, *mainLogger);
  if (!cfg) return fatal(proc, cfg.error().text());
  std::optional<std::string> failure;
  {
    App app(std::move(*cfg), cfgPath, mainLogger, sink, logDir, opts.quiet);
    auto id = app.Connect(opts.connect, opts.connect_pass);
    if (!id) return fatal(proc, id.error().text());
    failure = app.sessions().waitUntilEmpty(runCtx);
    if (runCtx.done()) {
      app.sessions().closeAll();
      failure = app.sessions().waitUntilEmpty(base::Context::background());
    }
  }
  mainLogger->Print("已退出");
  if (failure) return fatal(proc, *failure);
  return 0;
}

// The host without a window: online, answering sessions, its code and password on
// the terminal.
int headlessRun(const Options& opts, const std::filesystem::path& cfgPath, const std::string& logDir,
                const Process& proc, const std::shared_ptr<logging::Logger>& mainLogger,
                const std::shared_ptr<base::Writer>& sink,
                const base::Context& runCtx) {
  logging::Logger& logger = *mainLogger;
  auto cfg = startConfig(opts, cfgPath, logger);
  if (!cfg) return fatal(proc, cfg.error().text());
  {
    const bool bound = !cfg->DeviceToken.empty();
    App app(std::move(*cfg), cfgPath, mainLogger, sink, logDir, opts.quiet);
    if (!bound && !opts.email.empty() && !opts.password.empty()) {
      if (auto r = app.loginWith(opts.email, opts.password, opts.alias); !r)
        logger.Printf("命令行登录失败: {}", r.error());
    }
    if (!app.GetState().Bound) {
      const std::string why = "无界面运行需要已绑定的设备：首次运行请加上 -email 邮箱 -password 密码 登录";
      logger.Print(why);
      return fatal(proc, why);
    }
    // The terminal is this host's screen: the code and password go there, never to the log.
    auto printed = std::make_shared<std::pair<std::string, std::string>>();
    auto printedMu = std::make_shared<std::mutex>();
    Events events;
    events.OnState = [out = proc.out, printed, printedMu](const State& s) {
      if (s.DeviceCode.empty() || s.TempPassword.empty()) return;
      std::lock_guard lock(*printedMu);
      if (printed->first == s.DeviceCode && printed->second == s.TempPassword) return;
      *printed = {s.DeviceCode, s.TempPassword};
      (void)out->Write(fmt::format("设备码 {}  临时密码 {}\n", s.DeviceCode, s.TempPassword));
    };
    app.start(std::move(events), runCtx);
    runCtx.wait();
  }
  logger.Print("已退出");
  return 0;
}

int normalRun(const Options& opts, const std::filesystem::path& cfgPath, const std::string& logDir,
              const Process& proc) {
  // Before anything starts a thread (the clock's included): the signals must reach the watch.
  std::unique_ptr<TerminationWatch> watch;
  const bool terminal = opts.headless || !opts.connect.empty();
  if (terminal && proc.watchTermination) watch = proc.watchTermination();
  const base::Context runCtx = base::Context::background().with_cancel();
  if (watch) watch->cancels(runCtx);
  struct CancelRun {
    base::Context ctx;
    ~CancelRun() { ctx.cancel(); }
  } cancelRun{runCtx};

  std::shared_ptr<base::Writer> console;
  if (opts.silent) {
    proc.freeConsole();
  } else {
    console = proc.out;
  }
  auto log = logging::Open(logDir, "orbivane", console);
  if (!log) return fatal(proc, "日志初始化失败: " + log.error().text());
  struct CloseLog {
    std::shared_ptr<base::Closer> closer;
    ~CloseLog() { (void)closer->Close(); }
  } closeLog{log->closer};

  auto mainLogger = std::make_shared<logging::Logger>(log->writer, "[Orbivane] ");
  logging::Logger& logger = *mainLogger;
  logger.Printf("版本 {}", buildinfo::VersionLine());
  if (!logDir.empty()) logger.Printf("日志目录: {}", logDir);

  if (opts.headless) return headlessRun(opts, cfgPath, logDir, proc, mainLogger, log->writer, runCtx);
  if (!opts.connect.empty()) return connectRun(opts, cfgPath, logDir, proc, mainLogger, log->writer, runCtx);
  // The desktop window comes with the user interface.
  logger.Print("桌面运行: 此版本尚未提供");
  return fatal(proc, "桌面运行: 此版本尚未提供");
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

  if (opts.version) {
    (void)proc.out->Write(buildinfo::VersionLine() + "\n");
    return 0;
  }

  auto cfgPath = configPath();
  if (!cfgPath) return fatal(proc, "定位配置目录失败: " + cfgPath.error().text());

  std::string logDir;
  if (!opts.no_log) logDir = !opts.log_dir.empty() ? opts.log_dir : logging::DefaultDir().string();

  if (opts.fix_firewall) return notProvided(proc, "fix-firewall");
  if (opts.diag) return notProvided(proc, "diag");
  if (opts.install_autostart) return notProvided(proc, "install-autostart");
  if (opts.remove_autostart) return notProvided(proc, "remove-autostart");
  if (opts.autostart_status) return notProvided(proc, "autostart-status");
  if (opts.uninstall) return notProvided(proc, "uninstall");
  if (!opts.selftest.empty()) {
    if (auto r = runSelfTest(opts.selftest, *proc.out); !r)
      return fatal(proc, "自检失败: " + r.error().text());
    return 0;
  }

  return normalRun(opts, *cfgPath, logDir, proc);
}

}  // namespace orbivane::app
