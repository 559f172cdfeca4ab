/*
 * Gives a test its own wine prefix and runs Windows programs in it through the wine-run script.
 * The constructor has the script copy a prefix into a temporary folder; run() then returns a
 * finished program's result, while start() hands back the child process. Both build their command
 * with argv() and their environment from env(), so they use the same prefix and display.
 */
#include "tests/wine/wine.hpp"

#include <cstdlib>
#include <stdexcept>

namespace orbivane::testing {

namespace fs = std::filesystem;

fs::path windows_binary() {
  if (const char* p = std::getenv("ORBIVANE_WINDOWS_EXE"); p != nullptr && *p != '\0') return p;
  return ORBIVANE_WINDOWS_EXE;
}

namespace {

const fs::path kWineRun = ORBIVANE_SOURCE_DIR "/scripts/wine-run";

}  // namespace

WinePrefix::WinePrefix(std::string display) : path_(dir_.path() / "prefix"), display_(std::move(display)) {
  ScopedEnv scoped;
  scoped.unset("WINEPREFIX");  // the prepared one, made on first use
  auto r = run_process({kWineRun.string(), "--copy-prefix", path_.string()}, std::chrono::minutes(3));
  if (r.exit_code != 0) throw std::runtime_error("copying the wine prefix failed: " + r.err);
}

// The body runs before dir_ is destroyed, so the prefix path is still valid while wineserver ends
// its processes.
WinePrefix::~WinePrefix() {
  // Ends every process of this prefix, and its wineserver.
  ChildProcess kill({"/usr/lib/wine/wineserver", "-k"}, {{"WINEPREFIX", path_.string()}});
  (void)kill.wait(std::chrono::seconds(20));
}

std::vector<std::pair<std::string, std::string>> WinePrefix::env() const {
  return {{"WINEPREFIX", path_.string()}, {"WINEDEBUG", "-all"}, {"DISPLAY", display_}};
}

std::vector<std::string> WinePrefix::argv(const fs::path& exe, const std::vector<std::string>& args) const {
  std::vector<std::string> a = {kWineRun.string(), exe.string()};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

ProcessResult WinePrefix::run(const fs::path& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) const {
  ScopedEnv scoped;
  for (const auto& [k, v] : env()) {
    // An empty value, as DISPLAY has when no display was given, unsets the variable instead of
    // leaving the test's own.
    if (v.empty()) {
      scoped.unset(k);
    } else {
      scoped.set(k, v);
    }
  }
  return run_process(argv(exe, args), limit);
}

std::unique_ptr<ChildProcess> WinePrefix::start(const fs::path& exe, const std::vector<std::string>& args) const {
  return std::make_unique<ChildProcess>(argv(exe, args), env());
}

fs::path WinePrefix::profile() const {
  const char* user = std::getenv("USER");
  std::string name = user != nullptr && *user != '\0' ? user : "root";
  // The prefix may hold another user's folder than USER names: with USER=alice but only users/root
  // and users/Public there, the result is users/root.
  if (!fs::exists(path_ / "drive_c" / "users" / name)) {
    for (const auto& e : fs::directory_iterator(path_ / "drive_c" / "users")) {
      if (e.path().filename() != "Public") name = e.path().filename().string();
    }
  }
  return path_ / "drive_c" / "users" / name;
}

}  // namespace orbivane::testing
