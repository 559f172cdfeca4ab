/*
 * Keeps the log-in registration as a single desktop entry file, with the file itself as the only
 * state. Install quotes the command line, escapes it and swaps the whole file in; Status undoes
 * those layers in reverse order and formats the result for display. Each call works out the path
 * afresh, so a changed configuration folder takes effect at once.
 */
#include "autostart/autostart.hpp"

#include "autostart/desktop_entry.hpp"
#include "base/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orbivane::autostart {

namespace {

namespace fs = std::filesystem;

// entryText spells the same group name in its literal header, so the two must change together.
constexpr std::string_view kGroup = "Desktop Entry";

// Carries the reason when there is no configuration folder; Install, Remove and Status pass it on,
// while EntryPath turns it into an empty path.
base::Result<fs::path> entryPath() {
  auto config = base::user_config_dir();
  if (!config) return base::fail(config.error());
  return *config / "autostart" / "OrbivaneAgent.desktop";
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// A missing file, or a path through something that is no folder, means no entry.
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// Quoting comes first, escaping second, as Status reads them the other way round. The argument
// c:\x becomes "c:\\x" when quoted and "c:\\\\x" in the file.
std::string entryText(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orbivane\n"
         "Comment=登录时启动 Orbivane\n"
         "Exec=" +
         EscapeValue(QuoteExec(argv)) +
         "\n"
         "Icon=orbivane\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The command line as it is shown: the program quoted, the arguments as they are.
std::string commandLine(const std::vector<std::string>& argv) {
  // For display only: backslashes are not doubled and arguments not quoted, so it cannot be split
  // back reliably. argv must hold at least the program.
  std::string out = "\"";
  for (const char c : argv.front()) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  for (std::size_t i = 1; i < argv.size(); ++i) out += " " + argv[i];
  return out;
}

}  // namespace

fs::path EntryPath() {
  auto path = entryPath();
  return path ? *path : fs::path();
}

base::Result<void> Install(const fs::path& exe, const std::vector<std::string>& args) {
  // Checked before any folder is made, so a refused path leaves the disk untouched.
  if (isBlank(exe.native())) return base::fail("可执行文件路径为空");
  auto path = entryPath();
  if (!path) return base::fail(base::wrapf(path.error(), "打开自启目录失败: {}"));
  if (auto made = base::make_dirs(path->parent_path(), 0700); !made) {
    return base::fail(base::wrapf(made.error(), "打开自启目录失败: {}"));
  }
  if (auto written = ReplaceEntryFile(*path, entryText(exe, args)); !written) {
    return base::fail(base::wrapf(written.error(), "写入自启项失败: {}"));
  }
  return {};
}

base::Result<void> Remove() {
  auto path = entryPath();
  if (!path) return base::fail(base::wrapf(path.error(), "打开自启目录失败: {}"));
  // An entry that is already gone counts as removed, which makes repeated calls succeed.
  if (::unlink(path->c_str()) != 0 && !absent(errno)) {
    return base::fail(base::wrapf(base::sys_error("remove", path->string(), errno), "删除自启项失败: {}"));
  }
  return {};
}

base::Result<Registered> Status() {
  auto path = entryPath();
  if (!path) return base::fail(base::wrapf(path.error(), "打开自启目录失败: {}"));
  struct stat st {};
  // Asking for the file's status first tells a missing entry, which is a normal answer, from one
  // that cannot be read, which is an error.
  if (::stat(path->c_str(), &st) != 0) {
    if (absent(errno)) return Registered{};
    return base::fail(base::wrapf(base::sys_error("stat", path->string(), errno), "读取自启项失败: {}"));
  }
  auto text = base::read_file(*path, kMaxEntryFile);
  if (!text) return base::fail(base::wrapf(text.error(), "读取自启项失败: {}"));
  auto groups = ParseEntry(*text);
  if (!groups) return base::fail(base::wrapf(groups.error(), "读取自启项失败: {}"));
  // A missing key equals neither string, so an entry without these switches counts as present.
  if (EntryValue(*groups, kGroup, "Hidden") == "true" ||
      EntryValue(*groups, kGroup, "X-GNOME-Autostart-enabled") == "false") {
    return Registered{};
  }
  const auto exec = EntryValue(*groups, kGroup, "Exec");
  if (!exec) return base::fail("读取自启项失败: 缺少 Exec");
  auto argv = SplitExec(*exec);
  if (!argv) return base::fail(base::wrapf(argv.error(), "读取自启项失败: {}"));
  // A blank Exec splits into an empty list without an error, and commandLine needs a first
  // element.
  if (argv->empty()) return base::fail("读取自启项失败: Exec 为空");
  return Registered{true, commandLine(*argv)};
}

}  // namespace orbivane::autostart
