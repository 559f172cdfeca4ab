/*
 * Runs a coturn child process and makes its output available to the test as a growing log. The
 * constructor picks a port, builds the command line, starts the child and a drain thread, and
 * returns once two startup lines have been logged. From then on the drain thread alone handles the
 * child: it copies the output into log_ under mu_ and wakes the waiters in wait_for_log. Stopping
 * goes the other way: stop sets a flag under the same mutex and joins, and the thread ends the
 * child before it finishes.
 */
#include "tests/support/coturn.hpp"

#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <stdexcept>

namespace orbivane::testing {

namespace {

using std::chrono::milliseconds;

constexpr const char* kTurnserver = "/usr/bin/turnserver";
constexpr std::uint16_t kNamespacePort = 3478;

// A port free for both UDP and TCP on ip (coturn opens both listeners).
std::uint16_t freePort(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // inet_pton with AF_INET takes dotted IPv4 only, so a host name or an IPv6 address ends up here.
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("coturn: bad listen ip " + ip);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // getsockname stores the chosen port in this same struct, and the TCP bind then asks for that
    // number. Without the reset a retry would request the port that has just failed instead of a
    // new one.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (u >= 0 && t >= 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      port = ntohs(a.sin_port);
    // Both sockets are closed even on success, because coturn has to bind the port itself.
    if (u >= 0) close(u);
    if (t >= 0) close(t);
    if (port != 0) return port;
  }
  throw std::runtime_error("coturn: no free port on " + ip);
}

}  // namespace

CoturnServer::CoturnServer() : CoturnServer(Options{}) {}

CoturnServer::CoturnServer(Options o) : options_(std::move(o)) {
  port_ = options_.port;
  // freePort binds in the namespace of the test process, which says nothing about the ports inside
  // the one a prefix enters.
  if (port_ == 0) port_ = options_.prefix.empty() ? freePort(options_.listen_ip) : kNamespacePort;
  std::vector<std::string> argv = options_.prefix;
  auto add = [&](std::initializer_list<std::string> a) { argv.insert(argv.end(), a); };
  add({kTurnserver, "-n"});                     // no configuration file
  add({"-l", "stdout", "--simple-log", "-v"});  // -v: the listener lines, allocations, refreshes
  add({"-L", options_.listen_ip, "-p", std::to_string(port_)});
  add({"--lt-cred-mech", "--fingerprint", "-r", options_.realm, "-u",
       options_.user + ":" + options_.password});
  add({"--no-tls", "--no-dtls", "--no-cli"});
  add({"--pidfile", (dir_.path() / "turnserver.pid").string(), "--userdb",
       (dir_.path() / "turndb").string()});
  if (!options_.relay_ip.empty()) add({"-E", options_.relay_ip});
  if (options_.allow_loopback_peers) add({"--allow-loopback-peers"});
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());

  proc_ = std::make_unique<ChildProcess>(argv);
  drainer_ = std::thread([this] { drain(); });
  const auto limit = options_.ready_limit;
  const auto start = std::chrono::steady_clock::now();
  // Both waits share one limit: if the first line takes 4 of 15 seconds, the second has 11 left.
  const bool ready =
      wait_for_log("UDP listener opened on: ", limit) &&
      wait_for_log("Total General servers", std::chrono::duration_cast<milliseconds>(
                                                limit - (std::chrono::steady_clock::now() - start)));
  if (!ready) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread would terminate the process. Stopping first also brings the child's last output
    // into the message.
    stop();
    throw std::runtime_error("coturn did not come up on " + address() + ":\n" + log());
  }
}

CoturnServer::~CoturnServer() { stop(); }

std::string CoturnServer::address() const { return options_.listen_ip + ":" + std::to_string(port_); }

std::string CoturnServer::log() const {
  std::lock_guard lk(mu_);
  return log_;
}

// Counts matches that do not overlap and stops at the number asked for. The end of the child wakes
// the wait early, but the log still decides the result, so text in its last output counts.
bool CoturnServer::wait_for_log(const std::string& text, milliseconds limit, std::size_t times) const {
  auto found = [&] {
    std::size_t n = 0;
    for (auto at = log_.find(text); at != std::string::npos && n < times;
         at = log_.find(text, at + text.size()))
      ++n;
    return n >= times;
  };
  std::unique_lock lk(mu_);
  changed_.wait_for(lk, limit, [&] { return ended_ || found(); });
  return found();
}

void CoturnServer::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Joined without holding mu_, since the thread needs it to see the flag and to publish. After
  // the join the thread is no longer joinable, so a second call returns at once.
  if (drainer_.joinable()) drainer_.join();
}

// Keeps coturn's output pipe drained (a full pipe would stall it) and publishes the log.
void CoturnServer::drain() {
  // Text that coturn is not expected to print, which turns wait_for_output into a pause of up to
  // 100 ms that keeps reading.
  const std::string never = "\x01never\x01";
  auto publish = [&](bool ended) {
    std::lock_guard lk(mu_);
    if (proc_->output().size() != log_.size()) log_ = proc_->output();
    ended_ = ended_ || ended;
    changed_.notify_all();
  };
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
    }
    const std::size_t before = proc_->output().size();
    const auto start = std::chrono::steady_clock::now();
    proc_->wait_for_output(never, milliseconds(100));
    // An early return without output means the pipe has closed: wait for the exit
    // instead of spinning.
    const bool early =
        proc_->output().size() == before && std::chrono::steady_clock::now() - start < milliseconds(50);
    const int code = proc_->wait(early ? milliseconds(100) : milliseconds(0));
    publish(code != -2);
    if (code != -2) return;
  }
  // Reached only through a stop request; a child that exits by itself returns from the loop above.
  // It gets 3 seconds to obey SIGTERM before SIGKILL.
  proc_->signal(SIGTERM);
  if (proc_->wait(milliseconds(3000)) == -2) {
    proc_->signal(SIGKILL);
    proc_->wait(milliseconds(3000));
  }
  // Publishes what was printed during the shutdown and releases waiters, whatever the last wait
  // returned.
  publish(true);
}

}  // namespace orbivane::testing
