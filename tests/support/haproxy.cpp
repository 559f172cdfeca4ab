/*
 * Runs a real haproxy as a child process for tests. The constructor writes a configuration into a
 * temporary folder, starts the program on it and returns once a health request sent through the
 * proxy gets a 200. The same folder holds the admin socket; its path is built for the
 * configuration and again in command(), so both places have to name the same file. set_state() is
 * a thin layer over command(), which opens a new connection for each call. The destructor ends the
 * child before the members, and with them the folder, are destroyed.
 */
#include "tests/support/haproxy.hpp"

#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace orbivane::testing {

namespace {

using namespace std::chrono_literals;

std::string config(const std::vector<HaproxyProcess::Backend>& servers, int port, const fs::path& socket) {
  std::string out =
      "global\n"
      "  stats socket " +
      socket.string() +
      " level admin\n"
      "defaults\n"
      "  mode http\n"
      "  timeout connect 2s\n"
      "  timeout client 60s\n"
      "  timeout server 60s\n"
      "  timeout tunnel 1h\n"
      "  option redispatch\n"
      "  retries 3\n"
      "frontend orbivane\n"
      "  bind 127.0.0.1:" +
      std::to_string(port) +
      "\n"
      "  option forwardfor\n"
      "  use_backend relay if { path /api/v1/ws/relay }\n"
      "  default_backend api\n";
  // Both backends list the same servers, but haproxy keeps a server's state per backend: draining
  // a in "api" leaves it taking connections in "relay".
  for (const char* backend : {"api", "relay"}) {
    out += std::string("backend ") + backend + "\n";
    out += std::string(backend) == "relay" ? "  balance url_param session_id\n  hash-type consistent\n"
                                           : "  balance roundrobin\n";
    out += "  option httpchk GET /healthz\n";
    // A server that refuses its checks is out after two in a row, about 200 ms at this interval,
    // and one good check brings it back.
    for (const auto& s : servers)
      out += "  server " + s.name + " 127.0.0.1:" + std::to_string(s.port) +
             " check inter 100ms fall 2 rise 1\n";
  }
  return out;
}

}  // namespace

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

HaproxyProcess::HaproxyProcess(const std::vector<Backend>& servers) {
  const fs::path cfg = dir_.path() / "haproxy.cfg";
  // A port taken meanwhile by someone else makes haproxy fail at once: try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    write_text(cfg, config(servers, port_, dir_.path() / "admin.sock"));
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", cfg.string()});
    const bool up = eventually(
        [&] {
          // An exception from the request counts as "not up yet", so the polling goes on until the
          // limit.
          try {
            return http_request(port_, "GET", "/healthz", "", "", 2s).status == 200;
          } catch (const std::exception&) {
            return false;
          }
        },
        10s, 50ms);
    if (up) return;
    // The failed child is killed and waited for before the next attempt rewrites the configuration
    // and replaces proc_.
    proc_->signal(SIGKILL);
    proc_->wait(5s);
  }
  throw std::runtime_error("haproxy did not come up: " + proc_->output());
}

HaproxyProcess::~HaproxyProcess() {
  if (proc_) {
    proc_->signal(SIGTERM);
    proc_->wait(10s);
  }
}

std::string HaproxyProcess::command(const std::string& line) {
  const fs::path path = dir_.path() / "admin.sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("haproxy admin socket: " + std::string(std::strerror(errno)));
  }
  timeval tv{5, 0};
  // Bounds each read to 5 s, so that a silent connection cannot hang the test; what has arrived by
  // then is returned.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string text = line + "\n";
  std::string answer;
  // haproxy closes the connection after answering one command line, so reading to the end of the
  // stream collects the whole answer.
  if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

void HaproxyProcess::set_state(const std::string& backend, const std::string& server,
                               const std::string& state) {
  const std::string answer = command("set server " + backend + "/" + server + " state " + state);
  if (!answer.empty() && answer != "\n") throw std::runtime_error("haproxy: " + answer);
}

}  // namespace orbivane::testing
