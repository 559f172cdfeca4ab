#include "app/entry.hpp"

#include "app/cli.hpp"
#include "app/config.hpp"
#include "app/selftest.hpp"
#include "buildinfo/buildinfo.hpp"
#include "logging/log.hpp"

#include <fmt/core.h>

namespace orbivane::app {

namespace {

// A mode whose handler this build does not have yet: said plainly, never pretended.
int notProvided(const Process& proc, std::string_view option) {
  return fatal(proc, fmt::format("-{}: 此版本尚未提供", option));
}

int normalRun(const Options& opts, const std::string& logDir, const Process& proc) {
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

  logging::Logger logger(log->writer, "[Orbivane] ");
  logger.Printf("版本 {}", buildinfo::VersionLine());
  if (!logDir.empty()) logger.Printf("日志目录: {}", logDir);

  // The desktop program itself comes with the application core.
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

  return normalRun(opts, logDir, proc);
}

}  // namespace orbivane::app
