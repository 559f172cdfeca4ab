// Throw-away folders and environments for tests, so that no test touches the real
// user's files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbivane::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Environment changes undone at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME and the XDG folders (config, state, data, cache, runtime) pointed into a
// throw-away folder; TMPDIR too (on Windows the user's profile folders and TEMP). The folders themselves are not created, except HOME.
class TempHome {
 public:
  TempHome();
  const fs::path& home() const { return home_; }
#ifdef _WIN32
  // %USERPROFILE%, %APPDATA% (config, state and data), %LOCALAPPDATA% (cache), %TEMP%.
  fs::path config() const { return home_ / "AppData" / "Roaming"; }
  fs::path state() const { return config(); }
  fs::path data() const { return config(); }
#else
  fs::path config() const { return home_ / ".config"; }
  fs::path state() const { return home_ / ".local/state"; }
  fs::path data() const { return home_ / ".local/share"; }
#endif
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  fs::path home_;
  ScopedEnv env_;
};

// Reads a whole file ("" when missing).
std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);
// How many times what occurs in text (a program's output, a log).
std::size_t count_of(const std::string& text, const std::string& what);

}  // namespace orbivane::testing
