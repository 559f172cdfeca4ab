/*
 * Turns the program's arguments into an Options value, driven by one static table that pairs each
 * option name with a pointer to the Options member it fills and with its help text. The parser
 * walks the arguments once, looks each name up in the table and lets the kind of member pointer
 * decide how a value is read. The usage listing is built from the same table, so a new row is both
 * parsed and listed. The first problem ends the parsing, and a partly filled Options is not handed
 * out.
 */
#include "app/cli.hpp"

#include "app/config.hpp"
#include "app/platform.hpp"
#include "base/flags.hpp"

#include <fmt/core.h>

#include <array>
#include <optional>
#include <variant>

namespace orbivane::app {

const base::ErrorId ErrHelp("help requested");

namespace {

struct OptionSpec {
  std::string_view name;
  std::variant<std::string Options::*, bool Options::*> target;
  std::string help;
};

// The array size is spelled out: raise 23 in both places with a new row, since a size larger than
// the rows leaves blank entries that Usage would list.
const std::array<OptionSpec, 23>& optionTable() {
  static const std::array<OptionSpec, 23> table{{
      {"server", &Options::server, "服务端地址，例如 " + std::string(kDefaultServer)},
      {"email", &Options::email, "账号邮箱（首次登录用）"},
      {"password", &Options::password, "账号密码（首次登录用）"},
      {"alias", &Options::alias, "设备名称，默认取计算机名"},
      {"reset", &Options::reset, "清掉本地配置重新登录"},
      {"quiet", &Options::quiet, "不输出会话级日志"},
      {"selftest", &Options::selftest, "自检：抓一帧存为 PNG 后退出（不联网）"},
      {"version", &Options::version, "打印版本后退出"},
      {"diag", &Options::diag, "输出本机体检报告后退出"},
      {"log-dir", &Options::log_dir, std::string(kLogDirHelp)},
      {"no-log", &Options::no_log, "只写控制台，不落盘"},
      {"tray", &Options::tray, "显示系统托盘（自启时建议开启）"},
      {"silent", &Options::silent, "隐藏控制台窗口，只写日志（配合 -tray）"},
      {"install-autostart", &Options::install_autostart, "注册当前程序为登录时自启"},
      {"remove-autostart", &Options::remove_autostart, "取消开机自启"},
      {"autostart-status", &Options::autostart_status, "查看开机自启状态"},
      {"fix-firewall", &Options::fix_firewall, "放行防火墙入站（局域网直连），非管理员会自动申请提权"},
      {"uninstall", &Options::uninstall, "卸载：取消自启、清快捷方式与本地数据，并删除程序本体"},
      {"keep-data", &Options::keep_data, "配合 -uninstall：保留登录配置与日志"},
      {"headless", &Options::headless, "无界面运行：保持在线、接受连接，不打开窗口"},
      {"connect", &Options::connect, "连接到对方设备（设备码）"},
      {"connect-pass", &Options::connect_pass, "对方的连接密码"},
      {"ui-listen", &Options::ui_listen, "在本机回环地址上提供界面（浏览器打开），例如 127.0.0.1:0"},
  }};
  return table;
}

}  // namespace

base::Result<Options> ParseCommandLine(std::span<const std::string> args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    auto flag = base::split_flag(arg);
    if (!flag) {
      if (flag.error() == base::FlagProblem::kNotAFlag)
        return base::fail(base::errorf("多余的参数: {}", arg));
      return base::fail(base::errorf("选项写法有误: {}", arg));
    }
    const std::string_view name = flag->name;
    std::optional<std::string_view> value = flag->value;
    const OptionSpec* spec = nullptr;
    for (const auto& s : optionTable()) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) {
      // Reached only when the walk gets here, so a bad option before -h is reported instead of the
      // help, and one after it is not looked at.
      if (name == "h" || name == "help") return base::fail(base::Error("help").with_id(ErrHelp));
      return base::fail(base::errorf("未知选项: -{}", name));
    }

    if (auto* text = std::get_if<std::string Options::*>(&spec->target)) {
      if (!value) {
        if (i + 1 >= args.size()) return base::fail(base::errorf("选项 -{} 需要一个值", name));
        // Takes the next argument unexamined and moves i past it, so "--password -dash-leading"
        // stores "-dash-leading".
        value = args[++i];
      }
      opts.*(*text) = std::string(*value);
    } else {
      bool on = true;
      // A switch does not look at the next argument: in "-quiet false" the word "false" is left
      // over and fails as a stray argument.
      if (value) {
        auto b = base::parse_flag_bool(*value);
        if (!b) return base::fail(base::errorf("选项 -{} 的值 \"{}\" 不是 true 或 false", name, *value));
        on = *b;
      }
      opts.*std::get<bool Options::*>(spec->target) = on;
    }
  }
  return opts;
}

std::string Usage() {
  std::string out = "用法: orbivane [选项]\n\n选项（一个或两个短横线均可，取值写在后面或用 =）:\n";
  for (const auto& s : optionTable()) {
    const bool text = std::holds_alternative<std::string Options::*>(s.target);
    out += fmt::format("  -{}{}\n        {}\n", s.name, text ? " 值" : "", s.help);
  }
  out += "  -h, -help\n        显示本说明\n";
  return out;
}

}  // namespace orbivane::app
