/*
 * Gives a test its own folders and environment and puts both back afterwards. TempHome builds on
 * the other two types: it creates a home inside a TempDir and points the home, XDG and
 * temporary-folder variables there through a ScopedEnv. The variables belong to the whole process,
 * so tests that change them must not overlap in one process. The text helpers at the end read,
 * write and count in files and logs.
 */
#include "tests/support/env.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace orbivane::testing {

namespace {

#ifdef _WIN32
void set_env(const char* name, const char* value) { _putenv_s(name, value); }
// On Windows an empty value removes the variable.
void unset_env(const char* name) { _putenv_s(name, ""); }
#else
void set_env(const char* name, const char* value) { setenv(name, value, 1); }
void unset_env(const char* name) { unsetenv(name); }
#endif

}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
  std::random_device rd;
  // create_directory returns false for a name that already exists, so another random one is tried.
  for (int i = 0; i < 100 && path_.empty(); ++i) {
    fs::path p = fs::temp_directory_path() / ("orbivane-test-" + std::to_string(rd()));
    if (fs::create_directory(p)) path_ = p;
  }
  if (path_.empty()) throw std::runtime_error("no temporary folder");
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orbivane-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  // Errors go into ec because a destructor must not throw; what cannot be removed is left behind.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  // Undone newest first. If a variable was "a" and was set to "b" and then "c", the saved values
  // are "a" and "b"; going backwards ends on "a", going forwards would leave "b".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      set_env(it->first.c_str(), it->second->c_str());
    } else {
      unset_env(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // Keeps unset apart from empty, so that restoring does not define a variable that was absent.
  // The value is copied because changing the environment may invalidate the pointer from getenv.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  set_env(name.c_str(), value.c_str());
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  unset_env(name.c_str());
}

TempHome::TempHome() : home_(dir_.path() / "home") {
  fs::create_directories(home_);
  fs::create_directories(dir_.path() / "tmp");
#ifdef _WIN32
  env_.set("USERPROFILE", home_.string());
  env_.set("APPDATA", config().string());
  env_.set("LOCALAPPDATA", (home_ / "AppData" / "Local").string());
  env_.set("TEMP", (dir_.path() / "tmp").string());
  env_.set("TMP", (dir_.path() / "tmp").string());
#endif
  env_.set("HOME", home_.string());
  env_.set("XDG_CONFIG_HOME", config().string());
  env_.set("XDG_STATE_HOME", state().string());
  env_.set("XDG_DATA_HOME", data().string());
  env_.set("XDG_CACHE_HOME", (home_ / ".cache").string());
  env_.set("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
  // On POSIX a TempDir made while this object lives reads TMPDIR too, so it lands inside this
  // folder.
  env_.set("TMPDIR", (dir_.path() / "tmp").string());
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // Replaces earlier content and keeps line ends as given; the parent folder must already exist.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace orbivane::testing
