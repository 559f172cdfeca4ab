// The direct path of one session, made and started the same way on both sides: the
// peer is made at once (a session without one runs on the relay alone), its handler
// for the other side's signals is installed by the session, and Start then runs on a
// thread of its own so that gathering candidates never holds the session up.
#pragma once

#include "p2p/peer.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orbivane::p2p {

using NewPeerFn = std::function<base::Result<std::unique_ptr<Peer>>(Config)>;

class SessionPath {
 public:
  // Makes the peer with make (empty: this build has none). Failures are logged through
  // cfg.Log and leave the session on the relay.
  SessionPath(const NewPeerFn& make, Config cfg);
  // Closes the peer and waits for the start thread.
  ~SessionPath();
  SessionPath(const SessionPath&) = delete;
  SessionPath& operator=(const SessionPath&) = delete;

  // The peer, or nothing on the relay alone. Shared: a session loop may still hold it
  // while the session closes.
  std::shared_ptr<Peer> peer() const { return peer_; }
  // Starts the peer on a thread of its own; a failed start is logged and closes it.
  void Start();
  // Closes the peer and waits for the start thread; later calls do nothing.
  void Close();

 private:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  std::function<void(const std::string&)> log_;
  std::shared_ptr<Peer> peer_;
  std::jthread starter_;
};

}  // namespace orbivane::p2p
