/*
 * Takes the program off a Linux machine step by step and keeps its programs-list entry up to date.
 * detail::RunWith removes the log-in start, ends other processes running the same file, then
 * deletes shortcuts, the entry and the data folders. Last it either names the Debian package that
 * owns the program or leaves the files to a shell script. What was done collects in
 * Outcome::steps; just the first and the last stage can set the error, and either ends the run.
 * The script waits for this process's pid, so the caller has to exit soon after. EnsureAppEntry
 * works apart from that run, but shares PackageOf and the entry's path with it.
 */
#include "uninstall/uninstall.hpp"

#include "autostart/autostart.hpp"
#include "autostart/desktop_entry.hpp"
#include "base/detached.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "host/user_dirs.hpp"
#include "uninstall/detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unordered_set>

extern char** environ;

namespace orbivane::uninstall {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMainGroup = "Desktop Entry";
// How long a copy gets after SIGTERM before SIGKILL follows. With the further second endCopy waits
// after that, one stubborn copy holds up the run for about four seconds.
constexpr auto kEndWait = 3s;

// Empty text counts as blank too, since the search then finds nothing.
bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 names pass through
// untouched.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An absolute, cleaned path without a trailing slash.
fs::path cleaned(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  // When no absolute path can be made, the given one is still cleaned and used.
  if (ec) out = p;
  out = out.lexically_normal();
  // lexically_normal keeps a trailing slash as an empty file name: /a/b/ has none, so its parent
  // /a/b is taken. The root has no relative part and stays / as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Owns a descriptor and closes it at the end of the scope, on early returns too. Copying is
// deleted because two owners would close the same number twice.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- other running copies ----

// Debian 12's <sys/pidfd.h> declares these without C linkage; the system calls are
// what they wrap.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Device and inode together identify a file, whatever path or hard link leads to it; inode numbers
// alone repeat between file systems.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// stat follows the /proc link to the file the process really runs. False also covers a process
// that has gone or whose link may not be read, such as another user's.
bool runsFile(pid_t pid, const struct stat& exe) {
  struct stat st {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(link.c_str(), &st) == 0 && sameFile(st, exe);
}

// Waits until the pidfd's process has ended (it may still wait to be reaped).
bool waitEnded(int pidfd, std::chrono::milliseconds limit) {
  // The end time is fixed once, so that waits broken off by signals do not add up to more than
  // limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    // The remaining time is held at 0 or above, because poll takes a negative timeout as "wait for
    // ever".
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // A pidfd becomes readable when its process ends.
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Without pidfds: gone from /proc, or a zombie.
bool endedByProc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat;
  std::getline(in, stat);
  // The command name stands in brackets and may itself hold a bracket, so the last one counts. In
  // "42 (a) b) Z 1" it is at 8, and the state letter Z at 10.
  const auto close = stat.rfind(')');
  // An empty or cut-off line counts as ended, as does a file that cannot be opened.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// There is no descriptor to wait on here, so /proc is looked at every 20 ms. The state is checked
// before the clock, so a process already gone gives true whatever the limit.
bool waitEndedByProc(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!endedByProc(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Asks the copy to end, and forces it when it is still there after the wait. True
// when it was signalled.
bool endCopy(pid_t pid, const struct stat& exe) {
  const int fd = pidfdOpen(pid);
  if (fd >= 0) {
    UniqueFd pidfd(fd);
    // The number may have been reused since the scan; the pidfd now pins the process.
    if (!runsFile(pid, exe)) return false;
    // A signal that cannot be sent, because the process has just ended or may not be signalled,
    // makes the copy not count.
    if (pidfdSignal(pidfd.get(), SIGTERM) != 0) return false;
    if (!waitEnded(pidfd.get(), kEndWait)) {
      (void)pidfdSignal(pidfd.get(), SIGKILL);
      (void)waitEnded(pidfd.get(), 1s);
    }
    // True says the copy was signalled, not that it is surely gone: the results of the SIGKILL and
    // the second wait are ignored.
    return true;
  }
  // errno is still the one from pidfdOpen. ESRCH means that the process ended after the scan, so
  // there is nothing to signal; other errors go on to kill.
  if (errno == ESRCH) return false;
  // No pidfds here (an old kernel or a sandbox): plain signals.
  if (::kill(pid, SIGTERM) != 0) return false;
  if (!waitEndedByProc(pid, kEndWait)) {
    (void)::kill(pid, SIGKILL);
    (void)waitEndedByProc(pid, 1s);
  }
  return true;
}

// Matched by the file they run, never by name, so that another program called the
// same is left alone.
base::Result<int> endOtherCopies(const fs::path& exe) {
  struct stat self {};
  // The file must still be there, as its device and inode are what processes are compared with.
  // RunWith records a failure here as a step and carries on.
  if (::stat(exe.c_str(), &self) != 0) return base::fail(base::sys_error("stat", exe.string(), errno));
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return base::fail(base::sys_error("open", "/proc", ec.value()));
  const pid_t me = ::getpid();
  int count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure midway ends the scan, and the copies ended so far are still reported.
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only all-digit names are processes. Nine digits at most keep the number within pid_t:
    // 999999999 is below 2147483647, so stol cannot overflow either.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // This process runs the same file, so without the check for its own pid it would end itself
    // before the later steps.
    if (pid <= 0 || pid == me || !runsFile(pid, self)) continue;
    if (endCopy(pid, self)) ++count;
  }
  return count;
}

// ---- shortcuts and the programs-list entry ----

std::optional<fs::path> desktopDir() {
  // Prefers the folder named in user-dirs.dirs; a missing, unreadable or unhelpful file leads to
  // ~/Desktop. Without a home folder there is no answer.
  auto home = base::home_dir();
  if (!home) return std::nullopt;
  if (auto config = base::user_config_dir()) {
    if (auto text = base::read_file(*config / "user-dirs.dirs", host::kMaxUserDirsFile)) {
      if (auto dir = host::parseUserDirs(*text, "XDG_DESKTOP_DIR", home->string())) return fs::path(*dir);
    }
  }
  return *home / "Desktop";
}

// These are candidates, not files known to exist. Both spellings are listed since file names are
// usually case-sensitive; the lower-case one in applications is missing here because
// RemoveAppEntry deletes it.
std::vector<fs::path> shortcutPaths() {
  std::vector<fs::path> out;
  if (auto desktop = desktopDir()) {
    out.push_back(*desktop / "Orbivane.desktop");
    out.push_back(*desktop / "orbivane.desktop");
  }
  if (auto data = base::user_data_dir()) out.push_back(*data / "applications" / "Orbivane.desktop");
  return out;
}

base::Result<fs::path> appEntryPath() {
  auto data = base::user_data_dir();
  if (!data) return base::fail(data.error());
  return *data / "applications" / "orbivane.desktop";
}

// Where desktop entries are looked for: the user's folder, then the system's.
std::vector<fs::path> entryFolders() {
  std::vector<fs::path> out;
  if (auto data = base::user_data_dir()) out.push_back(*data / "applications");
  const char* env = std::getenv("XDG_DATA_DIRS");
  // An empty variable counts as unset, and the usual two system folders are used.
  std::string_view dirs = env != nullptr && *env != '\0' ? env : "/usr/local/share:/usr/share";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path dir(std::string(dirs.substr(0, colon)));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Empty and relative parts are dropped: "/a::b" splits into "/a", "" and "b", and leaves only
    // /a/applications.
    if (dir.is_absolute()) out.push_back(dir / "applications");
  }
  return out;
}

// Looks at Name and its translations, such as Name[zh_CN], in the main group only, so a mention in
// a comment or an action does not count. A file that cannot be read or parsed names nothing.
bool namesOrbivane(const fs::path& file) {
  auto text = base::read_file(file, autostart::kMaxEntryFile);
  if (!text) return false;
  auto groups = autostart::ParseEntry(*text);
  if (!groups) return false;
  const auto main = groups->find(kMainGroup);
  if (main == groups->end()) return false;
  for (const auto& [key, value] : main->second) {
    if ((key == "Name" || key.starts_with("Name[")) &&
        lower(autostart::UnescapeValue(value)).find("orbivane") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool anotherEntryNamesUs(const fs::path& own) {
  struct stat ownStat {};
  const bool ownExists = ::stat(own.c_str(), &ownStat) == 0;
  for (const auto& folder : entryFolders()) {
    std::error_code ec;
    // A folder that does not exist sets ec, which skips the loop and moves on to the next folder.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Entries directly in the folder have depth 0. Folders at depth 3 are still entered, so
      // a/b/c/d/x.desktop is seen, but nothing deeper.
      if (it.depth() > 3) it.disable_recursion_pending();
      const fs::path& p = it->path();
      if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      struct stat st {};
      // The program's own entry may turn up under another path, through a link or a folder listed
      // twice, so it is recognised by inode as well. Otherwise it would stop its own update.
      if (p == own || (ownExists && ::stat(p.c_str(), &st) == 0 && sameFile(st, ownStat))) continue;
      if (namesOrbivane(p)) return true;
    }
  }
  return false;
}

// ---- data folders ----

bool presentOrUnknown(const fs::path& p) {
  // lstat does not follow links, so a dangling link counts as present. Errors other than "not
  // there", such as a denied folder, count as present too; the removal is then tried and its
  // failure reported.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// ---- deleting the program files ----


base::Result<void> scheduleDeletion(const fs::path& exe, const std::vector<fs::path>& extraFiles,
                                    const fs::path& installDir) {
  if (isBlank(exe.native())) return base::fail("程序路径为空");
  // The exe must stay first: the standard folder below is worked out from files.front().
  std::vector<fs::path> files{cleaned(exe)};
  for (const auto& f : extraFiles) {
    if (!isBlank(f.native())) files.push_back(cleaned(f));
  }
  std::optional<fs::path> folder;
  auto home = base::home_dir();
  if (!isBlank(installDir.native())) {
    folder = cleaned(installDir);
  } else if (home && detail::IsStandardInstallFolder(files.front().parent_path(), *home)) {
    folder = files.front().parent_path();
  }
  // Never a whole tree that holds more than the program.
  if (folder && (*folder == folder->root_path() || (home && *folder == cleaned(*home)))) folder.reset();

  // mkostemps replaces the six X in place and creates a new file with mode 0600, never opening an
  // existing one. The 3 is the length of ".sh", which must stay at the end.
  std::string pattern = (base::temp_dir() / "orbivane-uninstall-XXXXXX.sh").string();
  const int fd = ::mkostemps(pattern.data(), 3, O_CLOEXEC);
  if (fd < 0) return base::fail(base::sys_error("create", pattern, errno));
  const fs::path scriptPath = pattern;
  {
    UniqueFd file(fd);
    // The script waits for this very process, so the pid has to be taken here and not in a child.
    const std::string text = detail::DeletionScript(::getpid(), files, folder, scriptPath);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first, since unlink may overwrite it.
        const int err = errno;
        ::unlink(scriptPath.c_str());
        return base::fail(base::sys_error("write", scriptPath.string(), err));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // A script that never started cannot delete itself, so its file is removed here.
  if (auto started = base::StartDetachedScript(scriptPath); !started) {
    ::unlink(scriptPath.c_str());
    return started;
  }
  return {};
}

bool belowHome(const fs::path& p) {
  auto home = base::home_dir();
  if (!home) return false;
  const fs::path h = cleaned(*home);
  // The added slash keeps /home/uu from counting as below /home/u. With / as the home nothing
  // counts as below it, so the package lookup still takes place.
  return h != h.root_path() && p.string().starts_with(h.string() + "/");
}

// usr-merged systems list a program under /bin while it runs as /usr/bin, or the reverse.
std::unordered_set<std::string> listedNames(const fs::path& exe) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  // Both the path as given and the one with links resolved are listed. The latter is empty when
  // resolving fails, and is then skipped.
  for (const fs::path& p : {cleaned(exe), fs::weakly_canonical(exe, ec)}) {
    if (p.empty()) continue;
    const std::string s = p.string();
    names.insert(s);
    if (s.starts_with("/usr/")) {
      // Cutting four characters leaves the slash: /usr/bin/orbivane also gives /bin/orbivane.
      names.insert(s.substr(4));
    } else if (s.starts_with("/")) {
      names.insert("/usr" + s);
    }
  }
  return names;
}

}  // namespace

namespace detail {

std::string ShellQuote(std::string_view text) { return base::shell_quote(text); }

// The script checks up to 150 times, 0.2 s apart, whether the pid is there, so after about 30
// seconds it goes on in any case. It then tries the files up to eight times with a second between,
// and stops early once all are gone.
std::string DeletionScript(pid_t pid, const std::vector<fs::path>& files,
                           const std::optional<fs::path>& folder, const fs::path& scriptPath) {
  std::string s =
      "# Orbivane uninstall: deletes the program files once the program has ended.\n"
      "pid=" +
      std::to_string(pid) +
      "\n"
      "n=0\n"
      "while [ \"$n\" -lt 150 ] && kill -0 \"$pid\" 2>/dev/null; do\n"
      "  sleep 0.2\n"
      "  n=$((n + 1))\n"
      "done\n"
      "for try in 1 2 3 4 5 6 7 8; do\n"
      "  left=0\n";
  for (const auto& f : files) {
    const std::string q = ShellQuote(f.string());
    s += "  rm -f -- " + q + " 2>/dev/null\n";
    // -e follows links and misses a dangling one, hence -L as well. A file that was never there
    // does not count as left, so it causes no further tries.
    s += "  if [ -e " + q + " ] || [ -L " + q + " ]; then left=1; fi\n";
  }
  s += "  [ \"$left\" = 0 ] && break\n"
       "  sleep 1\n"
       "done\n";
  // The folder comes after the loop and goes even when a file could not be deleted.
  if (folder) s += "rm -rf -- " + ShellQuote(folder->string()) + " 2>/dev/null\n";
  s += "rm -f -- " + ShellQuote(scriptPath.string()) + "\n";
  return s;
}

bool IsStandardInstallFolder(const fs::path& folder, const fs::path& home) {
  // Cleaning comes first so that ".." cannot fake the prefix: /home/u/.local/opt/../../x/orbivane
  // becomes /home/u/x/orbivane and is refused.
  const fs::path f = cleaned(folder);
  if (lower(f.filename().string()) != "orbivane") return false;
  std::error_code ec;
  // The home may be reached through a link while folder is already resolved, so both forms of it
  // are tried.
  for (const fs::path& h : {cleaned(home), fs::weakly_canonical(home, ec)}) {
    if (h.empty()) continue;
    const std::string base = (h / ".local/opt").lexically_normal().string() + "/";
    if (f.string().starts_with(base)) return true;
  }
  return false;
}

std::string AppEntryText(const fs::path& exe, std::string_view version) {
  using autostart::EscapeValue;
  using autostart::QuoteExec;
  // Exec is quoted as a command line first and escaped as an entry value second; readers undo this
  // in reverse. EnsureAppEntry compares the text byte for byte, so the same exe and version must
  // give the same text. The name in Actions has to match the "Desktop Action" group.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orbivane Lumenvo\n"
         "Exec=" +
         EscapeValue(QuoteExec({exe.string()})) +
         "\n"
         "Icon=orbivane\n"
         "Terminal=false\n"
         "Categories=Network;RemoteAccess;\n"
         "X-Orbivane-Publisher=Orbivane\n"
         "X-Orbivane-Version=" +
         EscapeValue(version) +
         "\n"
         "Actions=uninstall;\n"
         "\n"
         "[Desktop Action uninstall]\n"
         "Name=卸载 Orbivane\n"
         "Exec=" +
         EscapeValue(QuoteExec({exe.string(), "-uninstall"})) + "\n";
}

Outcome RunWith(const fs::path& exe, const std::vector<fs::path>& extraFiles,
                const std::vector<fs::path>& dataDirs, const fs::path& installDir, bool keepData,
                const fs::path& infoDir) {
  Outcome out;
  // Comes first, so a failure here leaves everything else in place.
  if (auto removed = autostart::Remove(); !removed) {
    out.error = base::wrapf(removed.error(), "取消开机自启失败: {}");
    return out;
  }
  out.steps.push_back("已取消开机自启");

  if (auto ended = endOtherCopies(exe); !ended) {
    out.steps.push_back("结束残留进程时出错（已跳过）: " + ended.error().text());
  } else if (*ended > 0) {
    out.steps.push_back(fmt::format("已结束 {} 个正在运行的 Orbivane", *ended));
  }

  for (const auto& shortcut : shortcutPaths()) {
    // Shortcuts that are absent or cannot be deleted leave no step. unlink removes a link itself,
    // not its target.
    if (::unlink(shortcut.c_str()) == 0) out.steps.push_back("已删除快捷方式 " + shortcut.string());
  }

  if (auto removed = RemoveAppEntry(); !removed) {
    out.steps.push_back("清理程序列表登记失败: " + removed.error().text());
  } else {
    out.steps.push_back("已移除程序列表登记");
  }

  if (keepData) {
    out.steps.push_back("已按要求保留本地配置与日志");
  } else {
    for (const auto& dir : dataDirs) {
      if (isBlank(dir.native()) || !presentOrUnknown(dir)) continue;
      std::error_code ec;
      // A data folder that is a link loses only the link; what it points to stays.
      fs::remove_all(dir, ec);
      out.steps.push_back(ec ? "删除目录失败（可能被占用）: " + dir.string() : "已删除 " + dir.string());
    }
  }

  // The lookup comes after the user's own traces are gone, so these are removed for a packaged
  // program too. Only the program files are left alone, and that is no error.
  if (auto package = PackageOf(exe, infoDir)) {
    out.steps.push_back(
        fmt::format("程序由软件包 {0} 安装，请用软件包管理器卸载（sudo apt remove {0}）", *package));
    return out;
  }
  if (auto scheduled = scheduleDeletion(exe, extraFiles, installDir); !scheduled) {
    out.error = base::wrapf(scheduled.error(), "安排删除程序文件失败: {}");
    return out;
  }
  out.steps.push_back("程序文件将在退出后删除");
  return out;
}

}  // namespace detail

Outcome Run(const fs::path& exe, const std::vector<fs::path>& extraFiles,
            const std::vector<fs::path>& dataDirs, const fs::path& installDir, bool keepData) {
  return detail::RunWith(exe, extraFiles, dataDirs, installDir, keepData, "/var/lib/dpkg/info");
}

base::Result<void> EnsureAppEntry(const fs::path& exe, std::string_view version) {
  if (isBlank(exe.native())) return base::fail("可执行文件路径为空");
  // The package brings its own entry. Packages never install below the user's home,
  // so the common case skips reading the whole package database at every start.
  if (!belowHome(cleaned(exe)) && PackageOf(exe)) return {};
  auto path = appEntryPath();
  if (!path) return base::fail(path.error());
  // Success without writing; an own entry from before is left as it is.
  if (anotherEntryNamesUs(*path)) return {};
  const std::string text = detail::AppEntryText(cleaned(exe), version);
  // An unchanged entry is not rewritten. One that is missing, unreadable or different is.
  if (auto old = base::read_file(*path, autostart::kMaxEntryFile); old && *old == text) return {};
  if (auto made = base::make_dirs(path->parent_path(), 0700); !made) return made;
  return autostart::ReplaceEntryFile(*path, text);
}

base::Result<void> RemoveAppEntry() {
  auto path = appEntryPath();
  if (!path) return base::fail(path.error());
  // ENOTDIR means that a part of the path is a plain file, so no entry can be there either.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return base::fail(base::sys_error("remove", path->string(), errno));
  }
  return {};
}

// Collects the .list files, then compares whole lines with each spelling of exe, so
// /usr/bin/orbivane2 is no match for /usr/bin/orbivane. A missing infoDir gives no lists and so
// nullopt.
std::optional<std::string> PackageOf(const fs::path& exe, const fs::path& infoDir) {
  if (isBlank(exe.native())) return std::nullopt;
  const auto names = listedNames(exe);
  std::vector<fs::path> lists;
  std::error_code ec;
  for (fs::directory_iterator it(infoDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".list") lists.push_back(it->path());
  }
  // Ours is the likely one: look at it first.
  std::stable_partition(lists.begin(), lists.end(),
                        [](const fs::path& p) { return p.filename().string().starts_with("orbivane"); });
  for (const auto& list : lists) {
    std::ifstream in(list);
    std::string line;
    bool found = false;
    while (!found && std::getline(in, line)) found = names.contains(line);
    if (!found) continue;
    std::string package = list.stem().string();
    // Lists may carry the architecture: orbivane:amd64.list has the stem orbivane:amd64, which is
    // cut to orbivane.
    if (const auto colon = package.find(':'); colon != std::string::npos) package.resize(colon);
    return package;
  }
  return std::nullopt;
}

}  // namespace orbivane::uninstall
