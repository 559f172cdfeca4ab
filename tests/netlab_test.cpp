// The namespace networks the peer-to-peer tests stand on: who reaches whom, how the
// routers map ports, and that a lab leaves nothing behind.
#include "tests/support/netlab.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

namespace orbivane::testing {
namespace {

using namespace std::chrono_literals;

// Builds small networks out of Linux network namespaces and probes them with real sockets and
// ping. A test brings up a lab by topology name, opens sockets inside its namespaces, and sends or
// connects between them from its own thread. What arrives, and from which address and port, shows
// how the routers treat the traffic. Fd owns each socket by move, so a descriptor has one owner
// and is closed with it; -1 stands for none. Helpers report a failed setup as an Fd of -1, which
// tests check before use.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Swapping leaves this object's old descriptor in the source, which closes it when it is
    // destroyed.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in endpoint(std::string_view ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, std::string(ip).c_str(), &sa.sin_addr);
  return sa;
}

// A socket of the given type made inside namespace ns, bound to port (0: any), or -1.
Fd socketIn(const std::string& ns, int type, std::uint16_t port) {
  // A socket stays in the network namespace it was created in, so only the setup has to run inside
  // ns; afterwards the test uses the descriptor from its own namespace.
  auto fd = RunInNetns(ns, [&] {
    Fd s(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return Fd();
    const int on = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in any = endpoint("0.0.0.0", port);
    if (bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return Fd();
    // Only stream sockets listen. Nothing in these tests calls accept: the kernel completes the
    // handshake and queues the connection in the backlog.
    if (type == SOCK_STREAM && listen(s.get(), 8) != 0) return Fd();
    return s;
  });
  // A namespace that could not be entered and a socket call that failed both come out as -1.
  return fd ? std::move(*fd) : Fd();
}

void sendTo(const Fd& s, std::string_view ip, std::uint16_t port, std::string_view payload = "x") {
  const sockaddr_in to = endpoint(ip, port);
  // A fatal assertion returns from this helper only; the test is marked failed but its next
  // statement still runs.
  ASSERT_EQ(
      sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(payload.size()))
      << "to " << ip << ":" << port << ": " << strerror(errno);
}

struct Seen {
  std::string ip;
  std::uint16_t port = 0;
};

// The sender of the next datagram, if one arrives within limit.
std::optional<Seen> receiveFrom(const Fd& s, std::chrono::milliseconds limit) {
  pollfd p{s.get(), POLLIN, 0};
  // poll gives 0 on timeout and -1 on error, and both count as nothing received. The wait keeps
  // recvfrom from blocking forever on these blocking sockets.
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buf[1500];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (recvfrom(s.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
    return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return Seen{ip, ntohs(from.sin_port)};
}

// Datagrams received until `expected` have come or none came for `quiet`.
int countArrivals(const Fd& s, int expected, std::chrono::milliseconds quiet) {
  // The count is tested first, so the last expected datagram ends the loop without another wait.
  // The quiet period restarts with each arrival: if 100 of 200 come, the call returns 500 ms after
  // the hundredth when quiet is 500 ms.
  int n = 0;
  while (n < expected && receiveFrom(s, quiet)) ++n;
  return n;
}

// True when a TCP connection from s to ip:port is accepted within limit.
bool connects(const Fd& s, std::string_view ip, std::uint16_t port, std::chrono::milliseconds limit) {
  const sockaddr_in to = endpoint(ip, port);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS while the handshake runs; other errors are
  // final.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.get(), POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  // A refused connection also makes the socket writable, so SO_ERROR decides the outcome. Starting
  // at -1 makes a failed getsockopt count as not connected.
  int err = -1;
  socklen_t len = sizeof err;
  getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// Non-blocking, because connects() relies on poll rather than connect to limit the wait.
Fd tcpClientIn(const std::string& ns) {
  auto fd = RunInNetns(ns, [] { return Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); });
  return fd ? std::move(*fd) : Fd();
}

bool pings(const NetLab& lab, std::string_view role, std::string_view ip) {
  // One echo request with a two-second wait for the reply; ping exits with a nonzero code when
  // none comes. The 10 s is the limit given for the whole command.
  return lab.Run(role, {"ping", "-n", "-q", "-c", "1", "-W", "2", std::string(ip)}, 10s).exit_code == 0;
}

// A text snapshot of the links, addresses, routes, rules and forwarding switch where the test
// itself runs. Callers compare two snapshots as whole strings, so a difference in one line is
// enough to fail.
std::string rootState() {
  std::string state;
  for (const auto& args : {std::vector<std::string>{"-o", "link"}, {"-o", "addr"}, {"route"}, {"rule"}}) {
    std::vector<std::string> argv{ip_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    state += run_process(argv).out;
  }
  std::ifstream fwd("/proc/sys/net/ipv4/ip_forward");
  state += "ip_forward=" + std::string(std::istreambuf_iterator<char>(fwd), {});
  return state;
}

std::vector<std::string> namespacesWith(const std::string& prefix) {
  std::vector<std::string> found;
  const auto list = run_process({ip_program(), "netns", "list"}).out;
  std::size_t at = 0;
  while (at < list.size()) {
    const auto end = list.find('\n', at);
    const auto line = list.substr(at, end - at);
    // ip may print an id after the name, as in "x-a (id: 0)", so the name ends at the first space.
    // Without a space, find gives npos and the whole line is kept.
    const auto name = line.substr(0, line.find(' '));
    if (name.starts_with(prefix)) found.push_back(name);
    at = end == std::string::npos ? list.size() : end + 1;
  }
  return found;
}

struct NatCase {
  const char* topology;
  // True when one source port keeps the same public port whatever the destination. The mapping and
  // hole punching tests take their expected result from it.
  bool endpoint_independent;
  friend std::ostream& operator<<(std::ostream& o, const NatCase& c) { return o << c.topology; }
};

class NatTopology : public ::testing::TestWithParam<NatCase> {};

TEST_P(NatTopology, HostsReachTheServerButNotTheOtherPrivateSide) {
  auto lab = NetLab::Up(GetParam().topology);
  ASSERT_TRUE(lab) << lab.error().text();
  EXPECT_TRUE(pings(*lab, "a", NetLab::kServer));
  EXPECT_TRUE(pings(*lab, "b", NetLab::kServer));
  // The routers do reach each other, so the two failures expected below come from the private
  // addresses and not from a broken path between the sides.
  EXPECT_TRUE(pings(*lab, "nata", NetLab::kNatBWan));
  EXPECT_FALSE(pings(*lab, "a", NetLab::kHostB));
  EXPECT_FALSE(pings(*lab, "b", NetLab::kHostA));
}

// One source port towards two destinations: the same public port under "nat" (and the
// host's own port, kept), two different ones under "symmetric".
TEST_P(NatTopology, MappingPerDestination) {
  auto lab = NetLab::Up(GetParam().topology);
  ASSERT_TRUE(lab) << lab.error().text();
  // Two ports on one server address are enough to make two destinations, since a mapping may
  // depend on the port as well as the address.
  const Fd r1 = socketIn(lab->Ns("pub"), SOCK_DGRAM, 5001), r2 = socketIn(lab->Ns("pub"), SOCK_DGRAM, 5002);
  const Fd s = socketIn(lab->Ns("a"), SOCK_DGRAM, 40000);
  ASSERT_GE(r1.get(), 0);
  ASSERT_GE(r2.get(), 0);
  ASSERT_GE(s.get(), 0);
  sendTo(s, NetLab::kServer, 5001);
  sendTo(s, NetLab::kServer, 5002);
  const auto seen1 = receiveFrom(r1, 2s), seen2 = receiveFrom(r2, 2s);
  ASSERT_TRUE(seen1 && seen2);
  EXPECT_EQ(seen1->ip, NetLab::kNatAWan);
  EXPECT_EQ(seen2->ip, NetLab::kNatAWan);
  if (GetParam().endpoint_independent) {
    EXPECT_EQ(seen1->port, 40000);
    EXPECT_EQ(seen2->port, 40000);
  } else {
    EXPECT_NE(seen1->port, seen2->port);
  }
}

// Each host learns its public address from the server, as STUN would, and both send
// to each other's: that opens a path through "nat" but not through "symmetric".
TEST_P(NatTopology, HolePunchingBetweenTheHosts) {
  auto lab = NetLab::Up(GetParam().topology);
  ASSERT_TRUE(lab) << lab.error().text();
  const Fd server = socketIn(lab->Ns("pub"), SOCK_DGRAM, 3478);
  const Fd a = socketIn(lab->Ns("a"), SOCK_DGRAM, 40000), b = socketIn(lab->Ns("b"), SOCK_DGRAM, 40001);
  ASSERT_GE(server.get(), 0);
  ASSERT_GE(a.get(), 0);
  ASSERT_GE(b.get(), 0);
  sendTo(a, NetLab::kServer, 3478);
  // Reading a's datagram before b sends anything ties each public address to the right host.
  const auto a_pub = receiveFrom(server, 2s);
  sendTo(b, NetLab::kServer, 3478);
  const auto b_pub = receiveFrom(server, 2s);
  ASSERT_TRUE(a_pub && b_pub);

  bool a_got = false, b_got = false;
  // The first datagram may reach the far router before that side has sent anything out, and be
  // dropped there, so both sides keep sending. Under "symmetric" the learned port belongs to the
  // path to the server; traffic to the other host leaves from a different one, and all ten rounds
  // pass without an arrival.
  for (int round = 0; round < 10 && !(a_got && b_got); ++round) {
    sendTo(a, b_pub->ip, b_pub->port);
    sendTo(b, a_pub->ip, a_pub->port);
    a_got = a_got || receiveFrom(a, 100ms).has_value();
    b_got = b_got || receiveFrom(b, 100ms).has_value();
  }
  EXPECT_EQ(a_got, GetParam().endpoint_independent);
  EXPECT_EQ(b_got, GetParam().endpoint_independent);
}

INSTANTIATE_TEST_SUITE_P(Topologies, NatTopology,
                         ::testing::Values(NatCase{"nat", true}, NatCase{"symmetric", false}),
                         [](const auto& info) { return std::string(info.param.topology); });

TEST(NetLab, LanHostsReachEachOtherAndTheServer) {
  auto lab = NetLab::Up("lan");
  ASSERT_TRUE(lab) << lab.error().text();
  EXPECT_TRUE(pings(*lab, "a", NetLab::kLanB));
  EXPECT_TRUE(pings(*lab, "b", NetLab::kLanA));
  EXPECT_TRUE(pings(*lab, "a", NetLab::kServer));
  EXPECT_TRUE(pings(*lab, "b", NetLab::kServer));
}

TEST(NetLab, TeardownLeavesNothingAndTheRootUntouched) {
  const std::string before = rootState();
  // Kept outside the block because the namespaces are looked up by prefix after the lab is
  // destroyed.
  std::string prefix;
  {
    auto lab = NetLab::Up("nat");
    ASSERT_TRUE(lab) << lab.error().text();
    prefix = lab->prefix();
    EXPECT_EQ(namespacesWith(prefix).size(), 5u);
    // Compared while the lab is still up too, so a change that teardown would later undo is also
    // caught.
    EXPECT_EQ(rootState(), before);
  }
  EXPECT_TRUE(namespacesWith(prefix).empty());
  EXPECT_EQ(rootState(), before);
}

TEST(NetLab, UpReplacesStaleNamespacesOfItsPrefix) {
  // The process id keeps test runs going on at the same time from clearing each other's
  // namespaces.
  const std::string prefix = "ov" + std::to_string(getpid()) + "-stale-";
  // "a" is a role the lab creates itself, so its stale copy is in the way; "leftover" is not one
  // of the lab's roles here, so it disappears only if the clearing goes by prefix.
  for (const char* role : {"a", "leftover"})
    ASSERT_EQ(run_process({ip_program(), "netns", "add", prefix + role}).exit_code, 0);
  auto lab = NetLab::Up("lan", prefix);
  ASSERT_TRUE(lab) << lab.error().text();
  EXPECT_EQ(namespacesWith(prefix + "leftover").size(), 0u);
  EXPECT_TRUE(pings(*lab, "a", NetLab::kLanB));
  // Taken down explicitly so that the result can be checked; the lab object is still alive when
  // the namespaces are counted.
  ASSERT_TRUE(lab->Down());
  EXPECT_TRUE(namespacesWith(prefix).empty());
}

TEST(NetLab, UnknownTopologyFailsWithTheScriptsReason) {
  auto lab = NetLab::Up("mesh");
  ASSERT_FALSE(lab);
  EXPECT_NE(lab.error().text().find("unknown topology \"mesh\""), std::string::npos) << lab.error().text();
}

struct LossCase {
  const char* topology;
  const char* lossy_role;  // where the loss rule goes
  const char* to_role;     // receiver; the sender is a
  friend std::ostream& operator<<(std::ostream& o, const LossCase& c) {
    return o << c.topology << ", loss at " << c.lossy_role << ", a to " << c.to_role;
  }
};

class UdpLoss : public ::testing::TestWithParam<LossCase> {};

// 200 datagrams: all arrive, then about half, none, and all again once the rate is 0.
TEST_P(UdpLoss, DropsAboutThatShareAndCanBeLifted) {
  constexpr int kCount = 200;
  auto lab = NetLab::Up(GetParam().topology);
  ASSERT_TRUE(lab) << lab.error().text();
  const std::string to_ip = lab->Address(GetParam().to_role);
  const Fd rx = socketIn(lab->Ns(GetParam().to_role), SOCK_DGRAM, 6000);
  const Fd tx = socketIn(lab->Ns("a"), SOCK_DGRAM, 0);
  ASSERT_GE(rx.get(), 0);
  ASSERT_GE(tx.get(), 0);
  // The whole burst is sent before any of it is read, so kCount one-byte datagrams must fit in the
  // receiver's socket buffer, or the lossless runs would come up short.
  const auto burst = [&] {
    for (int i = 0; i < kCount; ++i) sendTo(tx, to_ip, 6000);
    return countArrivals(rx, kCount, 500ms);
  };
  EXPECT_EQ(burst(), kCount);
  ASSERT_TRUE(lab->AddUdpLoss(GetParam().lossy_role, 50));
  const int arrived = burst();
  // The bounds are 50 and 150 around an expected 100. With independent drops the standard
  // deviation is about 7, so chance alone hardly ever leaves that range.
  EXPECT_GT(arrived, kCount / 4);
  EXPECT_LT(arrived, kCount * 3 / 4);
  ASSERT_TRUE(lab->AddUdpLoss(GetParam().lossy_role, 100));
  EXPECT_EQ(burst(), 0);
  // All 200 are expected again after rates of 50 and 100, so a new rate has to replace the earlier
  // one and not add to it.
  ASSERT_TRUE(lab->AddUdpLoss(GetParam().lossy_role, 0));
  EXPECT_EQ(burst(), kCount);
}

INSTANTIATE_TEST_SUITE_P(Roles, UdpLoss,
                         ::testing::Values(LossCase{"nat", "a", "pub"},     // sent
                                           LossCase{"nat", "nata", "pub"},  // routed
                                           LossCase{"lan", "nat", "b"}),    // bridged
                         [](const auto& info) {
                           // The receiver is not part of the name, so two cases differing only in
                           // to_role would clash: gtest needs unique names.
                           return std::string(info.param.topology) + "_" + info.param.lossy_role;
                         });

TEST(NetLab, BlockTcpPortDropsOnlyThatPort) {
  auto lab = NetLab::Up("lan");
  ASSERT_TRUE(lab) << lab.error().text();
  const Fd l1 = socketIn(lab->Ns("b"), SOCK_STREAM, 7000), l2 = socketIn(lab->Ns("b"), SOCK_STREAM, 7001);
  ASSERT_GE(l1.get(), 0);
  ASSERT_GE(l2.get(), 0);
  // Connecting before the block shows that the listener is reachable, which leaves the rule as the
  // reason for the failure that follows.
  EXPECT_TRUE(connects(tcpClientIn(lab->Ns("a")), NetLab::kLanB, 7000, 2s));
  ASSERT_TRUE(lab->BlockTcpPort("b", 7000));
  EXPECT_FALSE(connects(tcpClientIn(lab->Ns("a")), NetLab::kLanB, 7000, 300ms));
  EXPECT_TRUE(connects(tcpClientIn(lab->Ns("a")), NetLab::kLanB, 7001, 2s));
}

TEST(NetLab, RunInNetnsFailsForAMissingNamespace) {
  auto r = RunInNetns("ov-no-such-namespace", [] { return 1; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("ov-no-such-namespace"), std::string::npos);
}

}  // namespace
}  // namespace orbivane::testing
