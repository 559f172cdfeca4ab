/*
 * Builds and removes labs of network namespaces by running a shell script, and runs programs or
 * functions inside them. A non-empty prefix_ marks a lab as owning namespaces: Down(), the moves
 * and the destructor all go by that mark, so a lab is taken down at most once. Ns() turns a role
 * into a namespace name, and the command helpers build on it. runInNetns() takes another way in,
 * joining the namespace on a thread of its own instead of starting a program.
 */
#include "tests/support/netlab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

namespace orbivane::testing {

namespace {

namespace fs = std::filesystem;

fs::path scriptPath() {
#ifdef ORBIVANE_NETLAB_SCRIPT
  return ORBIVANE_NETLAB_SCRIPT;
#else
  // This file lives in tests/support/; the script in tests/.
  return fs::path(__FILE__).parent_path().parent_path() / "netlab.sh";
#endif
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> rolesOf(std::string_view topology) {
  if (topology == "lan") return {"pub", "nat", "a", "b"};
  return {"pub", "nata", "natb", "a", "b"};
}

// Together with the process id it gives each lab its own default prefix, such as ov4711-0- and
// then ov4711-1-.
std::atomic<int> lab_counter{0};

}  // namespace

const std::string& ip_program() {
  // The search runs once, and C++ makes simultaneous first callers wait for it. With no match the
  // first path is returned, so the failure shows only when the program is started.
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(p, X_OK) == 0) return std::string(p);
    }
    return std::string("/usr/sbin/ip");
  }();
  return path;
}

base::Result<NetLab> NetLab::Up(std::string topology, std::string prefix) {
  if (prefix.empty()) prefix = fmt::format("ov{}-{}-", getpid(), lab_counter.fetch_add(1));
  NetLab lab;
  lab.prefix_ = prefix;
  lab.topology_ = topology;
  if (auto up = lab.script({"up", prefix, topology}); !up) {
    lab.prefix_.clear();  // the script has removed what it made
    return base::fail(base::wrapf(up.error(), "netlab {} could not be built: {}", topology));
  }
  lab.roles_ = rolesOf(topology);
  return lab;
}

// Emptying the source's prefix hands over the duty to remove the namespaces; the moved-from lab's
// destructor then does nothing.
NetLab::NetLab(NetLab&& other) noexcept
    : prefix_(std::exchange(other.prefix_, {})),
      topology_(std::move(other.topology_)),
      roles_(std::move(other.roles_)) {}

NetLab& NetLab::operator=(NetLab&& other) noexcept {
  // The lab held so far is removed first, its outcome dropped because an assignment cannot report
  // it. Without the self check a lab would tear itself down.
  if (this != &other) {
    (void)Down();
    prefix_ = std::exchange(other.prefix_, {});
    topology_ = std::move(other.topology_);
    roles_ = std::move(other.roles_);
  }
  return *this;
}

NetLab::~NetLab() {
  if (auto down = Down(); !down) std::fprintf(stderr, "%s\n", down.error().text().c_str());
}

base::Result<void> NetLab::Down() {
  if (prefix_.empty()) return {};
  auto down = script({"down", prefix_});
  // Cleared even when the script failed, so the destructor does not try the same removal again.
  prefix_.clear();
  return down;
}

base::Result<void> NetLab::script(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/bin/bash", scriptPath().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_process(argv, std::chrono::seconds(60));
  if (r.exit_code == 0) return {};
  // The script's error output is the reason given; a time-out is put in front of it, and a silent
  // failure falls back to the exit code.
  std::string why = trimmed(r.err);
  if (r.timed_out) why = "timed out. " + why;
  if (why.empty()) why = fmt::format("exit code {}", r.exit_code);
  return base::fail(base::errorf("netlab.sh {}: {}", args.empty() ? "" : args[0], why));
}

std::string NetLab::Ns(std::string_view role) const {
  for (const auto& r : roles_) {
    if (r == role) return prefix_ + r;
  }
  throw std::invalid_argument(fmt::format("netlab {} has no role \"{}\"", topology_, role));
}

std::string NetLab::Address(std::string_view role) const {
  const bool lan = topology_ == "lan";
  (void)Ns(role);  // rejects unknown roles
  if (role == "pub") return std::string(kServer);
  if (role == "nata" || role == "nat") return std::string(kNatAWan);
  if (role == "natb") return std::string(kNatBWan);
  if (role == "a") return std::string(lan ? kLanA : kHostA);
  return std::string(lan ? kLanB : kHostB);
}

std::vector<std::string> NetLab::Exec(std::string_view role) const {
  return {ip_program(), "netns", "exec", Ns(role)};
}

ProcessResult NetLab::Run(std::string_view role, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) const {
  auto argv = Exec(role);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, limit);
}

base::Result<void> NetLab::AddUdpLoss(std::string_view role, int percent) const {
  return script({"loss", prefix_, std::string(role), std::to_string(percent)});
}

base::Result<void> NetLab::BlockTcpPort(std::string_view role, std::uint16_t port) const {
  return script({"block-tcp", prefix_, std::string(role), std::to_string(port)});
}

namespace netlab_detail {

base::Result<void> runInNetns(const std::string& name, const std::function<void()>& body) {
  const std::string path = "/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sys_error("open", path, errno));
  // The thread writes these two and the caller reads them only after join(), which orders the
  // accesses, so no lock is needed.
  int setns_errno = 0;
  std::exception_ptr thrown;
  // setns moves only the calling thread, so a fresh one does it and then ends with it.
  std::thread t([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      setns_errno = errno;
      return;
    }
    // An exception leaving the thread's function would end the whole program, so it is kept and
    // rethrown in the caller after the join.
    try {
      body();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  t.join();
  close(fd);
  if (setns_errno != 0) return base::fail(base::sys_error("setns", path, setns_errno));
  if (thrown) std::rethrow_exception(thrown);
  return {};
}

}  // namespace netlab_detail

}  // namespace orbivane::testing
