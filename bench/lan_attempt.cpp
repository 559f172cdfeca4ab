// How long a LAN attempt holds up the rest of a session. A controller session on a
// fake relay hands the host's offer to a real peer; the offer names a LAN endpoint on
// loopback that takes the connection and never answers the handshake. Right after the
// offer comes a picture: the time until it is shown is what the user waits for while
// the tunnel is tried (input, pictures and requests all queue behind it when the
// signal is handled inline).
#include "base/encoding.hpp"
#include "client/session.hpp"
#include "codec/codec.hpp"
#include "link/fake_relay.hpp"
#include "net/socket.hpp"
#include "p2p/peer.hpp"
#include "proto/proto.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/wait.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace base = orbivane::base;
namespace client = orbivane::client;
namespace p2p = orbivane::p2p;
namespace proto = orbivane::proto;

class shownPresenter final : public client::Presenter {
 public:
  void Present(const orbivane::codec::Picture&) override { shown.set(); }
  void SetTitle(std::string_view) override {}
  orbivane::testing::Flag shown;
};

base::Bytes fullPicture() {
  constexpr int w = 256, h = 256;
  auto px = orbivane::testing::ScreenLikePicture(w, h, w * 4);
  orbivane::codec::Encoder enc(80, 0.35, w, h);
  return proto::EncodeFrame(**enc.Encode(px.data(), w, h, w * 4), 0);
}

void BM_PictureDuringALanAttempt(benchmark::State& state) {
  auto silent = orbivane::net::TcpListener::Listen({0x7F000001, 0});  // the backlog takes the connection
  if (!silent) return state.SkipWithError("listen");
  const std::string offer = fmt::format(R"({{"t":"offer","addrs":["127.0.0.1:9"],"lan":["{}"]}})",
                                        silent->LocalAddr().String());
  const base::Bytes picture = fullPicture();
  for (auto _ : state) {
    auto peer = p2p::NewPeer({.Key = base::base64_encode(std::string(32, 'k')),
                              .STUN = {"stun:127.0.0.1:9"},
                              .Role = "controller"});
    if (!peer) return state.SkipWithError("peer");
    std::shared_ptr<p2p::Peer> shared = std::move(*peer);
    auto relay = std::make_shared<orbivane::link::testing::FakeRelay>();
    shownPresenter shown;
    client::Session session(client::Controller{}, &shown, relay);
    session.SetP2PHandler([shared](std::span<const std::uint8_t> s) { shared->OnSignal(s); }, nullptr);
    const auto ctx = base::Context::background().with_cancel();
    std::jthread run([&] { (void)session.Run(ctx); });

    const auto t0 = std::chrono::steady_clock::now();
    relay->push(proto::EncodeP2PSignal({reinterpret_cast<const std::uint8_t*>(offer.data()), offer.size()}));
    relay->push(picture);
    const bool ok = shown.shown.wait(30s);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ctx.cancel();
    run.join();
    shared->Close();
    if (!ok) return state.SkipWithError("no picture");
  }
}
BENCHMARK(BM_PictureDuringALanAttempt)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
