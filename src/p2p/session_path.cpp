/*
 * Owns the optional peer of a session: the constructor makes it, Start runs it on its own thread,
 * and Close ends both; without a peer, Start and Close have nothing to do.
 */
#include "p2p/session_path.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace orbivane::p2p {

SessionPath::SessionPath(const NewPeerFn& make, Config cfg) : log_(cfg.Log) {
  if (!make) {
    log("[会话] P2P 初始化失败，继续使用中继: 此版本未包含 P2P 直连");
    return;
  }
  auto peer = make(std::move(cfg));
  if (!peer) {
    log(fmt::format("[会话] P2P 初始化失败，继续使用中继: {}", peer.error().text()));
    return;
  }
  peer_ = std::move(*peer);
}

SessionPath::~SessionPath() { Close(); }

void SessionPath::Start() {
  // A thread not yet joined stays joinable even after its work is done, so a second Start does
  // nothing.
  if (!peer_ || starter_.joinable()) return;
  starter_ = std::jthread([this, p = peer_] {
    if (auto r = p->Start(); !r) {
      log(fmt::format("[会话] P2P 启动失败，继续使用中继: {}", r.error().text()));
      p->Close();
      return;
    }
    log(fmt::format("[会话] P2P 打洞已启动，候选 {}", base::list_text(p->Candidates())));
  });
}

void SessionPath::Close() {
  if (peer_) peer_->Close();
  // The start thread uses the peer; a closed peer ends it promptly.
  if (starter_.joinable()) starter_.join();
}

}  // namespace orbivane::p2p
