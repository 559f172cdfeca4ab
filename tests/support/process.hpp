// Runs a program to its end, with its output captured and a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbivane::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the current environment; stdin is empty.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));
// The same with `input` (at most 64 KiB, what a pipe holds) on its standard input.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          std::string_view input);

// A program running beside the test, its standard output and error read as one stream.
// The destructor kills it when it still runs.
class ChildProcess {
 public:
  // env: variables set (or, with an empty value, removed) for the child only.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until it holds text (true) or the limit passes or the output ends.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything read so far.
  const std::string& output() const { return out_; }
  int pid() const { return pid_; }
  void signal(int sig);
  // The exit code once it ended within the limit; -1 when killed by a signal, -2 when
  // it did not end in time.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  bool readSome(std::chrono::milliseconds limit);
  int pid_ = -1;
  int fd_ = -1;
  std::string out_;
  int exit_code_ = -2;
};

// The program under test, as built next to the tests.
std::filesystem::path orbivane_binary();

// The code and password a headless host prints ("设备码 123456789  临时密码 abcd2345"),
// from the first such line of its output; nullopt before it came.
struct HostLine {
  std::string code, password;
};
std::optional<HostLine> host_line(const std::string& output);

// The named program on PATH ("" when there is none).
std::filesystem::path on_path(const std::string& name);

// What a browser test runs: node, and Debian's Chromium (ORBIVANE_CHROMIUM, else
// chromium on PATH).
struct BrowserTools {
  std::filesystem::path node, chromium;
};
// The tools, with playwright-core installed in scriptDir; else what is missing and how
// to get it.
std::expected<BrowserTools, std::string> browser_tools(const std::filesystem::path& scriptDir);

}  // namespace orbivane::testing
