// Small networks of network namespaces for the peer-to-peer tests (tests/netlab.sh
// builds them). Nothing in the root namespace changes and no packet leaves the lab.
//
// "nat" and "symmetric":
//   pub   198.51.100.2 on a bridge (server, TURN)
//   nata  WAN 198.51.100.11, LAN 10.0.1.1    natb  WAN 198.51.100.12, LAN 10.0.2.1
//   a     10.0.1.2 via nata                  b     10.0.2.2 via natb
//   "nat" keeps a host's source port for every destination, "symmetric" maps each
//   destination to a new random port.
// "lan":
//   pub   198.51.100.2
//   nat   WAN 198.51.100.11, LAN 192.168.50.1 (bridge)
//   a     192.168.50.2, b 192.168.50.3, both via 192.168.50.1
// Needs root.
#pragma once

#include "src/base/error.hpp"
#include "tests/support/process.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orbivane::testing {

class NetLab {
 public:
  static constexpr std::string_view kServer = "198.51.100.2";
  static constexpr std::string_view kNatAWan = "198.51.100.11";  // also the "lan" router's WAN
  static constexpr std::string_view kNatBWan = "198.51.100.12";
  static constexpr std::string_view kHostA = "10.0.1.2";
  static constexpr std::string_view kHostB = "10.0.2.2";
  static constexpr std::string_view kNatALan = "10.0.1.1";
  static constexpr std::string_view kNatBLan = "10.0.2.1";
  static constexpr std::string_view kLanA = "192.168.50.2";
  static constexpr std::string_view kLanB = "192.168.50.3";
  static constexpr std::string_view kLanGateway = "192.168.50.1";

  // Builds the topology "nat", "symmetric" or "lan" under a prefix unique to this
  // process and call (or under prefix when given, which must end in "-"; stale
  // namespaces with it are removed first). Fails with the script's error text when
  // the namespaces cannot be made.
  static base::Result<NetLab> Up(std::string topology, std::string prefix = {});

  NetLab(NetLab&& other) noexcept;
  NetLab& operator=(NetLab&& other) noexcept;
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;
  // Removes every namespace of the lab; what runs inside is killed.
  ~NetLab();

  // The same as the destructor, with its outcome; afterwards the lab is empty.
  base::Result<void> Down();

  const std::string& prefix() const { return prefix_; }
  const std::string& topology() const { return topology_; }
  // The roles of this topology: pub, nata, natb, a, b (or pub, nat, a, b for "lan").
  const std::vector<std::string>& roles() const { return roles_; }

  // The full namespace name of a role; throws std::invalid_argument for a role the
  // topology does not have.
  std::string Ns(std::string_view role) const;
  // The role's own address: the server's for pub, the WAN address for a router, the
  // host address for a and b.
  std::string Address(std::string_view role) const;
  // The command prefix that runs a program inside the role's namespace:
  // {"/usr/sbin/ip", "netns", "exec", Ns(role)} (ip as a full path, so that it suits
  // run_process and ChildProcess; the program after it is looked up in PATH).
  std::vector<std::string> Exec(std::string_view role) const;
  // Runs args (args[0] looked up in PATH) inside the role's namespace to its end.
  ProcessResult Run(std::string_view role, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Drops percent (0..100) of the UDP leaving the role's links at random: what it
  // sends, routes and bridges. The sender is not told (sendto succeeds; only a socket
  // with IP_RECVERR gets ENOBUFS). Calling again replaces the rate; 0 ends the loss.
  base::Result<void> AddUdpLoss(std::string_view role, int percent) const;
  // Silently drops TCP arriving at the role (or routed through it) for port.
  base::Result<void> BlockTcpPort(std::string_view role, std::uint16_t port) const;

 private:
  NetLab() = default;
  base::Result<void> script(const std::vector<std::string>& args) const;

  std::string prefix_;
  std::string topology_;
  std::vector<std::string> roles_;
};

// The path of the ip program.
const std::string& ip_program();

namespace netlab_detail {
base::Result<void> runInNetns(const std::string& name, const std::function<void()>& body);
}  // namespace netlab_detail

// Runs fn on a fresh thread that has joined the network namespace name (a full name,
// such as lab.Ns("a")) and waits for it; returns what fn returns. Only sockets created
// inside fn belong to that namespace (a socket keeps its namespace for life, so it
// may be used from any thread afterwards); the calling thread and all others stay where
// they are. Fails when the namespace cannot be joined; an exception from fn is rethrown.
template <class F>
auto RunInNetns(const std::string& name, F&& fn) -> base::Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return netlab_detail::runInNetns(name, [&] { fn(); });
  } else {
    std::optional<R> out;
    auto done = netlab_detail::runInNetns(name, [&] { out.emplace(fn()); });
    if (!done) return std::unexpected(done.error());
    return std::move(*out);
  }
}

}  // namespace orbivane::testing
