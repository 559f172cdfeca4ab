/*
 * Runs the one-shot maintenance commands and two start-up tasks, leaving the system work to the
 * autostart, firewall, diag and uninstall modules. Commands write their output to the caller's
 * Writer, and those that can fail return a Result. The start-up tasks return no error, so a
 * failure there does not hold up the program.
 */
#include "app/maintenance.hpp"

#include "autostart/autostart.hpp"
#include "buildinfo/buildinfo.hpp"
#include "diag/diag.hpp"
#include "firewall/firewall.hpp"
#include "logging/log.hpp"
#include "shell/shell.hpp"
#include "uninstall/uninstall.hpp"

#include <fmt/core.h>

namespace orbivane::app {

namespace {

diag::AutostartStatus autostartForReport() {
  // The status is queried when this function is called, not when it is made; a failed query stays
  // distinct from autostart being absent.
  return []() -> base::Result<diag::Autostart> {
    auto st = autostart::Status();
    if (!st) return base::fail(std::move(st.error()));
    return diag::Autostart{st->present, st->command};
  };
}

}  // namespace

base::Result<void> handleFixFirewall(base::Writer& out) {
  auto exe = ownExecutable();
  if (!exe) return base::fail(std::move(exe.error()));
  return firewall::Fix(*exe, shell::messageBox, out);
}

void handleDiag(base::Writer& out, std::string_view server, const std::filesystem::path& cfgPath,
                std::string_view logDir) {
  diag::Report(out, server, cfgPath, logDir, autostartForReport());
}

base::Result<void> handleAutostart(bool install, bool remove, bool status, base::Writer& out) {
  if (install) {
    auto exe = ownExecutable();
    if (!exe) return base::fail(base::wrapf(exe.error(), "取当前程序路径失败: {}"));
    // The message below repeats these arguments as text, so the two must change together.
    if (auto r = autostart::Install(*exe, {"-tray", "-silent"}); !r) return r;
    (void)out.Write(fmt::format("已注册开机自启: \"{}\" -tray -silent\n", exe->string()));
    return {};
  }
  if (remove) {
    if (auto r = autostart::Remove(); !r) return r;
    (void)out.Write("已取消开机自启\n");
    return {};
  }
  if (status) {
    auto st = autostart::Status();
    if (!st) return base::fail(std::move(st.error()));
    (void)out.Write(st->present ? fmt::format("开机自启：已启用\n  {}\n", st->command) : "开机自启：未启用\n");
  }
  return {};
}

base::Result<void> handleUninstall(bool keepData, bool silent, const std::filesystem::path& cfgPath,
                                   base::Writer& out) {
  auto exe = ownExecutable();
  if (!exe) return base::fail(base::wrapf(exe.error(), "取当前程序路径失败: {}"));
  std::vector<std::filesystem::path> dataDirs;
  if (!cfgPath.empty()) dataDirs.push_back(cfgPath.parent_path());
  if (auto logs = logging::DefaultDir(); !logs.empty()) dataDirs.push_back(logs);
  if (!silent) {
    const std::string question = fmt::format(
        "将从这台电脑上卸载 Orbivane：\n\n· 关闭开机自启、删掉快捷方式\n· 清掉「设置 → 应用」里的登记\n{}· 删除程序文件 {}\n\n确定卸载吗？",
        keepData ? "· 保留登录配置与日志\n" : "· 清掉本机登录配置与日志（设备令牌会失效）\n", exe->string());
    // Asked before Run is called; a refusal comes back as an error, so the caller cannot mistake
    // it for a finished uninstall.
    if (!shell::confirmYesNo("卸载 Orbivane", question)) return base::fail("已取消卸载");
  }
  const uninstall::Outcome done = uninstall::Run(*exe, {}, dataDirs, {}, keepData);
  // Steps are printed before the error is looked at, so a run that failed halfway still shows the
  // steps it reported.
  for (const std::string& step : done.steps) (void)out.Write("· " + step + "\n");
  if (done.error) return base::fail(*done.error);
  (void)out.Write("卸载完成，程序即将退出。\n");
  return {};
}

std::jthread startFirewallTask(std::shared_ptr<logging::Logger> logger) {
  // The lambda owns a share of the logger, which keeps it alive for the thread. Nothing here looks
  // at a stop request, so dropping the returned thread waits until Ensure is done.
  return std::jthread([logger = std::move(logger)] {
    auto exe = ownExecutable();
    if (!exe) {
      logger->Printf("[网络] 防火墙放行失败: {}", exe.error());
      return;
    }
    auto r = firewall::Ensure(*exe);
    if (r) {
      logger->Printf("[网络] {}", *r);
    } else if (base::is(r.error(), firewall::ErrNeedAdmin)) {
      logger->Print("[网络] 未以管理员身份运行，跳过防火墙放行；局域网直连可能被系统拦截");
    } else {
      logger->Printf("[网络] 防火墙放行失败: {}", r.error());
    }
  });
}

void registerAppEntry(logging::Logger& logger) {
  auto exe = ownExecutable();
  // Without a path there is nothing to register, and start-up simply goes on.
  if (!exe) return;
  if (auto r = uninstall::EnsureAppEntry(*exe, buildinfo::Version); !r)
    logger.Printf("登记卸载入口失败（不影响使用）: {}", r.error());
}

}  // namespace orbivane::app
