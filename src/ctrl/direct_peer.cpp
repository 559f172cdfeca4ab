// The session's direct path on the peer-to-peer transport.
#include "ctrl/host_features.hpp"

#include "p2p/peer.hpp"

namespace orbivane::ctrl {

namespace {

// Fits the transport's peer, which it owns, to the interface the host session uses. Results pass
// through unchanged, which matters for SendFrame: the session compares its error with
// ErrFrameTooLarge to tell an oversized frame from a failing path.
class directPeer final : public Peer {
 public:
  explicit directPeer(std::unique_ptr<p2p::Peer> p) : p_(std::move(p)) {}
  base::Result<void> Start() override { return p_->Start(); }
  void OnSignal(std::span<const std::uint8_t> signal) override { p_->OnSignal(signal); }
  base::Result<void> SendFrame(std::span<const std::uint8_t> frame) override { return p_->SendFrame(frame); }
  std::optional<base::Bytes> NextFrame(const base::Context& ctx) override { return p_->NextFrame(ctx); }
  void Close() override { p_->Close(); }
  bool Connected() const override { return p_->Connected(); }
  std::vector<std::string> Candidates() const override { return p_->Candidates(); }
  // The session works with mode names as text, so the transport's value is turned into its name
  // here.
  std::string Mode() const override { return std::string(p2p::ModeName(p_->Mode())); }

 private:
  std::unique_ptr<p2p::Peer> p_;
};

}  // namespace

base::Result<std::unique_ptr<Peer>> NewDirectPeer(PeerConfig cfg) {
  std::function<void(const std::string&)> log;
  // The callback keeps its own copy of the logger handle, so it does not depend on cfg, whose
  // other members are moved away below. Without a logger the function stays empty.
  if (cfg.Logger) log = [l = cfg.Logger](const std::string& line) { l->Print(line); };
  auto p = p2p::NewPeer(p2p::Config{.Key = std::move(cfg.Key),
                                    .STUN = std::move(cfg.STUNURLs),
                                    .TURN = std::move(cfg.TURNURLs),
                                    .TURNUser = std::move(cfg.TURNUser),
                                    .TURNPass = std::move(cfg.TURNPass),
                                    .Role = std::move(cfg.Role),
                                    .ListenLAN = cfg.LAN,
                                    .OnlyTURN = cfg.TURNOnly,
                                    .SendSignal = std::move(cfg.SendSignal),
                                    .Log = std::move(log),
                                    .Timeout = cfg.Timeout,
                                    .LANPort = cfg.LANPort});
  // The transport's error goes to the caller, which stays on the relay.
  if (!p) return base::fail(p.error());
  return std::unique_ptr<Peer>(std::make_unique<directPeer>(std::move(*p)));
}

}  // namespace orbivane::ctrl
