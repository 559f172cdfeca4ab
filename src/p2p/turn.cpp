/*
 * Picks the first usable TURN/UDP server from a list of URLs and opens a relayed path through it.
 * The steps run in a fixed order: choose the server, bind a socket, build the client, start its
 * listener, allocate; a step that fails after the bind closes what the earlier ones opened. The
 * resulting path object holds both client and allocation and closes them together, once.
 */
#include "p2p/turn.hpp"

#include "base/text.hpp"
#include "p2p/peer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

namespace orbivane::p2p {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDefaultAllocTimeout = 6s;
constexpr base::Duration kSendTimeout = 5s;
constexpr base::Duration kRTO = 400ms;

}  // namespace

base::Result<std::string> turnServerAddr(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    std::string_view s = base::trim_space(url);
    // The lower-cased copy serves only the checks; the result is cut from s, so the host keeps its
    // case. "TURN:Relay?transport=udp" loses its query, then the five characters of the scheme,
    // and comes out as "Relay:3478".
    const std::string low = base::ascii_lower(s);
    if (!low.starts_with("turn:") || low.find("transport=tcp") != std::string::npos) continue;
    if (auto q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
    s.remove_prefix(5);
    if (s.starts_with("//")) s.remove_prefix(2);
    if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
    if (s.empty()) continue;
    if (s.find(':') != std::string_view::npos) return std::string(s);
    return std::string(s) + ":3478";
  }
  return base::fail("没有可用的 TURN/UDP 地址");
}

turnPath::turnPath(std::shared_ptr<TurnClient> cl, std::unique_ptr<TurnAllocation> alloc)
    : cl_(std::move(cl)), alloc_(std::move(alloc)), relayed_(alloc_->RelayedAddr().String()) {}

turnPath::~turnPath() { Close(); }

base::Result<void> turnPath::SendTo(std::span<const std::uint8_t> data, const net::Addr4& peer) {
  if (!alloc_) return base::fail(base::identified(ErrNotConnected));
  return alloc_->WriteTo(data, peer, std::chrono::steady_clock::now() + kSendTimeout);
}

base::Result<TurnAllocation::Received> turnPath::Read(std::span<std::uint8_t> buf) {
  if (!alloc_) return base::fail(base::identified(ErrNotConnected));
  return alloc_->ReadFrom(buf);
}

void turnPath::Close() {
  std::call_once(once_, [this] {
    // The allocation closes first, while the client can still send the request that frees the
    // relay; call_once lets the destructor follow an explicit Close.
    alloc_->Close();
    cl_->Close();
  });
}

base::Result<std::unique_ptr<turnPath>> newTURNPath(const std::vector<std::string>& urls,
                                                    const std::string& user, const std::string& password,
                                                    base::Duration timeout,
                                                    const std::function<void(const std::string&)>& log) {
  if (urls.empty() || user.empty() || password.empty()) return base::fail("TURN 未配置");
  auto server = turnServerAddr(urls);
  if (!server) return base::fail(server.error());
  auto sock = net::UdpSocket::Bind();
  if (!sock) return base::fail(sock.error());
  auto cl = TurnClient::New(
      TurnClientConfig{.Server = *server, .User = user, .Password = password, .RTO = kRTO}, *sock);
  // Until New succeeds the socket has to be closed here; from then on client->Close() does it.
  if (!cl) {
    sock->Close();
    return base::fail(cl.error());
  }
  std::shared_ptr<TurnClient> client = std::move(*cl);
  if (auto r = client->Listen(); !r) {
    client->Close();
    return base::fail(r.error());
  }
  if (timeout <= base::Duration::zero()) timeout = kDefaultAllocTimeout;

  // Allocate runs on its own thread so that a server that never answers cannot hold
  // the caller past the time-out; a late result is dropped with the promise.
  auto promise = std::make_shared<std::promise<base::Result<std::unique_ptr<TurnAllocation>>>>();
  auto result = promise->get_future();
  // The thread holds its own references to client and promise, so both outlive this function when
  // it returns early.
  std::thread([client, promise] { promise->set_value(client->Allocate()); }).detach();
  if (result.wait_for(timeout) != std::future_status::ready) {
    // Closing wakes the Allocate call still in flight, which then ends with an error, so the
    // detached thread does not linger.
    client->Close();
    return base::fail("TURN 分配超时");
  }
  auto alloc = result.get();
  if (!alloc) {
    client->Close();
    return base::fail(alloc.error());
  }
  auto path = std::make_unique<turnPath>(std::move(client), std::move(*alloc));
  log(fmt::format("[P2P] TURN 分配成功 {}（本端中继地址 {}）", *server, path->Relayed()));
  return path;
}

}  // namespace orbivane::p2p
