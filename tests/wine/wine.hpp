// The Windows program under wine, for tests on this machine: a private wine prefix
// per test (a copy of the prepared one, so no test sees another's registry or files),
// no wine debug output, and the X display the test chose as wine's screen.
#pragma once

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orbivane::testing {

// build-win/orbivane.exe (or what ORBIVANE_WINDOWS_EXE names).
std::filesystem::path windows_binary();

class WinePrefix {
 public:
  // display: the X display wine draws on ("" for none).
  explicit WinePrefix(std::string display = "");
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  // The environment of a wine program of this prefix.
  std::vector<std::pair<std::string, std::string>> env() const;
  // argv for a Windows program of ours (through scripts/wine-run).
  std::vector<std::string> argv(const std::filesystem::path& exe, const std::vector<std::string>& args) const;

  // Runs exe to its end.
  ProcessResult run(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Starts exe beside the test.
  std::unique_ptr<ChildProcess> start(const std::filesystem::path& exe, const std::vector<std::string>& args) const;

  const std::filesystem::path& path() const { return path_; }
  // The user's profile folders inside the prefix (%USERPROFILE%, %APPDATA%, %LOCALAPPDATA%).
  std::filesystem::path profile() const;
  std::filesystem::path appData() const { return profile() / "AppData" / "Roaming"; }
  std::filesystem::path localAppData() const { return profile() / "AppData" / "Local"; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::string display_;
};

}  // namespace orbivane::testing
