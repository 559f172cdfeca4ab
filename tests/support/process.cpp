/*
 * Runs other programs for tests and gathers what they write. runProcess starts a program, feeds
 * it, reads both outputs and reaps it in one call, while ChildProcess keeps a started program
 * running and reads its pipe only when a caller waits for text or for the end. ChildProcess steers
 * by two fields: fd_ is -1 once the output has ended, and exit_code_ is -2 until the child has
 * been reaped. The helpers at the end find the programs that tests start and pick the login data
 * out of a host's output.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace orbivane::testing {

namespace {

// Works in one thread: the input goes into its pipe before the program starts, then one poll loop
// serves both outputs. A null input means /dev/null. Throws when the program can't be started; a
// bad exit or a timeout is reported in the result instead.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::string_view* input) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  int in_pipe[2] = {-1, -1};
  if (input != nullptr) {
    // The pipe is filled while nobody reads it yet, so a larger input would block the write for
    // good.
    if (input->size() > 65536) throw std::runtime_error("run_process: input larger than a pipe holds");
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string_view left = *input;
    while (!left.empty()) {
      const ssize_t n = write(in_pipe[1], left.data(), left.size());
      if (n <= 0) throw std::runtime_error("run_process: cannot fill the input pipe");
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // With the last write end closed, the program meets end of file right after the input.
    close(in_pipe[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input != nullptr) {
    // A dup2 copy loses O_CLOEXEC, so the program gets just descriptors 0, 1 and 2, and the pipe
    // ends themselves close at exec.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write ends, or the reads below would never see the end of the
  // output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + " failed");
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are polled together: reading one to its end first could leave the program blocked
  // on the other, full one.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll goes round again with the time left worked out anew, so the limit
    // doesn't stretch.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the stream that has ended drops out while the other
        // goes on.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // Reaps the program after a kill too, so no zombie stays behind. exit_code keeps its -1 unless
  // the program exited by itself in time.
  waitpid(pid, &status, 0);
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return runProcess(argv, limit, nullptr);
}

// An empty input still goes through a pipe, which the program finds at its end at once.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          std::string_view input) {
  return runProcess(argv, limit, &input);
}

// Builds the child's environment by leaving out each inherited variable that env names, then
// adding those with a value. With A=0, B=2, C=3 inherited and env {A: "1", B: ""}, the child gets
// C=3 and A=1. The test's own environment stays as it is.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    const auto name = v.substr(0, v.find('='));
    bool replaced = false;
    for (const auto& [n, value] : env) replaced = replaced || n == name;
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [n, value] : env)
    if (!value.empty()) vars.push_back(n + "=" + value);
  std::vector<char*> envp;
  // These pointers reach into vars, which must not change from here until the spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Both streams share one pipe, so their text arrives in the order it was written.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + " failed");
  }
  pid_ = pid;
  fd_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it is signalled only while exit_code_
  // is still -2.
  if (exit_code_ == -2 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

// One poll and at most one read of 4096 bytes. False means that the output has ended; true may
// also mean that nothing came within the limit, so callers keep their own deadline.
bool ChildProcess::readSome(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
  char buf[4096];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  out_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Searches everything read since the start, so text that came before the call counts as well, even
// after the output has ended.
bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void ChildProcess::signal(int sig) {
  if (exit_code_ == -2) kill(pid_, sig);
}

// The first call that sees the end reaps the child and keeps the code for later calls. Running out
// of time leaves exit_code_ at -2, so waiting again is possible.
int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (exit_code_ != -2) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -2;
    // Keep the pipe drained so the child never blocks on a full pipe.
    if (!readSome(std::min(left, std::chrono::milliseconds(20))))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What it wrote before it ended.
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    // Takes just what is ready: a process the child left behind may hold the pipe open, and its
    // end might never come.
    if (poll(&p, 1, 0) <= 0) break;
    readSome(std::chrono::milliseconds(0));
  }
  return exit_code_;
}

std::filesystem::path orbivane_binary() { return ORBIVANE_BINARY; }

// The newline is part of the pattern, so a line that has arrived only in part, say with "abcd" of
// "abcd2345", gives nullopt rather than a shortened password.
std::optional<HostLine> host_line(const std::string& output) {
  static const std::regex line("设备码 ([0-9]{9})  临时密码 (\\S+)\n");
  std::smatch m;
  if (!std::regex_search(output, m, line)) return std::nullopt;
  return HostLine{m[1], m[2]};
}

// The first match in PATH order wins. Empty entries are skipped, and a folder that can't be read
// counts as no match because the error goes to ec.
std::filesystem::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::expected<BrowserTools, std::string> browser_tools(const std::filesystem::path& scriptDir) {
  BrowserTools t;
  t.node = on_path("node");
  const char* chromium = std::getenv("ORBIVANE_CHROMIUM");
  // An empty ORBIVANE_CHROMIUM counts as unset. A path given there is taken without a check that
  // it exists.
  t.chromium = chromium && *chromium ? std::filesystem::path(chromium) : on_path("chromium");
  if (t.node.empty()) return std::unexpected("node is not installed (scripts/install-deps)");
  if (t.chromium.empty()) return std::unexpected("chromium is not installed (scripts/install-deps)");
  if (!std::filesystem::exists(scriptDir / "node_modules/playwright-core"))
    return std::unexpected("playwright-core is not installed in " + scriptDir.string() + " (scripts/install-deps)");
  return t;
}

}  // namespace orbivane::testing
