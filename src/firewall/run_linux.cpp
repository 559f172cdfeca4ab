// Running the firewall tools and the elevated copy: posix_spawnp, output on pipes,
// the child's end watched through a pidfd so that a grandchild keeping a pipe open
// cannot hold us past the child's exit.
#include "base/text.hpp"
#include "firewall/detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

// Starts a program with its output on pipes, collects what it writes up to a limit and reports an
// exit code or an error text. run sets up pipes, file actions, arguments and environment, spawns,
// then drops its own write ends so that the pipes can reach their end. A poll loop feeds drain
// until the child ends or the deadline passes. After a normal end, one last drain empties the
// pipes before waitExit reaps the child. Fd owns each descriptor, so the early returns also close
// what was opened.
extern char** environ;

namespace orbivane::firewall::detail {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and leave -1.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of the program; it gets only the copies that adddup2
  // puts on 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::sys_error("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

// The current environment, with LC_ALL=C and without LANGUAGE (which outranks LC_ALL
// for gettext) when asked.
std::vector<std::string> childEnvironment(bool cLocale) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (cLocale && (v.starts_with("LC_ALL=") || v.starts_with("LANGUAGE="))) continue;
    vars.emplace_back(v);
  }
  // The inherited LC_ALL was dropped above, so the variable appears just once.
  if (cLocale) vars.emplace_back("LC_ALL=C");
  return vars;
}

void appendBounded(std::string& sink, const char* data, std::size_t n) {
  // Bytes past the limit are dropped: with 100 bytes of room, a 4096-byte read adds 100. drain
  // still reads on, so a talkative child does not block on a full pipe.
  if (sink.size() < kOutputLimit) sink.append(data, std::min(n, kOutputLimit - sink.size()));
}

// Reads whatever is there without blocking; false once the pipe is at its end.
bool drain(Fd& fd, std::string& sink) {
  char buf[4096];
  // Needs the O_NONBLOCK that run sets; on a blocking pipe this would sit in read while a writer
  // stays idle.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      appendBounded(sink, buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // End of file and other read errors both end here. Closing makes the Fd test false, so run
    // stops polling a pipe that would otherwise report a hang-up on every pass.
    fd.reset();
    return false;
  }
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Gives the raw wait status, still to be decoded with the W macros, or -1 with errno left by
// waitpid.
int waitExit(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  return done == pid ? status : -1;
}

}  // namespace

Ran run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Ran ran;
  auto out = makePipe();
  if (!out) {
    ran.error = out.error();
    return ran;
  }
  std::optional<Pipe> err;
  if (!options.mergeErrors) {
    auto p = makePipe();
    if (!p) {
      ran.error = p.error();
      return ran;
    }
    err = std::move(*p);
  }

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  // Merged, 2 shares the pipe of 1 and ran.errors stays empty.
  posix_spawn_file_actions_adddup2(actions.get(), err ? err->write.get() : out->write.get(), 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = childEnvironment(options.cLocale);
  std::vector<char*> envp;
  // The pointers lead into env, so it must be complete by now and outlive the spawn.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  out->write.reset();
  if (err) err->write.reset();
  if (rc != 0) {
    // posix_spawnp returns its error number, so rc is used and not errno.
    ran.error = base::sys_error("exec", program, rc);
    return ran;
  }

  Fd exited(openPidfd(pid));
  for (Fd* fd : {&out->read, err ? &err->read : nullptr}) {
    if (fd != nullptr) (void)::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  }
  std::string* sinks[2] = {&ran.output, &ran.errors};
  Fd* reads[2] = {&out->read, err ? &err->read : nullptr};
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool ended = false, timedOut = false;
  while (!ended) {
    pollfd fds[3];
    int n = 0;
    // Maps a poll slot to its source: 0 output, 1 errors, 2 the pidfd. Once output is closed,
    // errors move to slot 0 and which[0] is 1.
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (reads[i] != nullptr && *reads[i]) {
        fds[n] = {reads[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    // Without a pidfd (old kernels) the pipes' end stands for the child's end.
    if (exited) {
      fds[n] = {exited.get(), POLLIN, 0};
      which[n++] = 2;
    } else if (n == 0) {
      break;
    }
    // Rounded up: 0.4 ms left becomes a 1 ms poll, where truncation would report a time-out early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < n && ready > 0; ++k) {
      // Any event counts, so a bare POLLHUP also leads to drain, which then finds the end and
      // closes the pipe.
      if (fds[k].revents == 0) continue;
      if (which[k] == 2) {
        ended = true;
      } else {
        drain(*reads[which[k]], *sinks[which[k]]);
      }
    }
  }
  // What the child wrote before it ended is in the pipes now.
  for (int i = 0; i < 2; ++i) {
    if (reads[i] != nullptr && *reads[i]) drain(*reads[i], *sinks[i]);
  }

  if (timedOut) {
    (void)::kill(pid, SIGKILL);
    // An elevated child may not take our signal; then it is left to end by itself.
    pollfd f{exited.get(), POLLIN, 0};
    if (!exited || ::poll(&f, 1, 5000) > 0) (void)waitExit(pid);
    ran.error = base::errorf("{} 超过 {} 未结束，已终止", program, base::format_duration(options.limit));
    return ran;
  }
  const int status = waitExit(pid);
  if (status >= 0 && WIFEXITED(status)) {
    ran.exitCode = WEXITSTATUS(status);
    if (ran.exitCode != 0) ran.error = base::errorf("exit status {}", ran.exitCode);
  } else if (status >= 0 && WIFSIGNALED(status)) {
    ran.error = base::errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  } else {
    ran.error = base::sys_error("wait", program, errno);
  }
  return ran;
}

}  // namespace orbivane::firewall::detail
