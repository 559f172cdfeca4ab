// The controlling side of one remote session: resolve the device code and password,
// join the relay as controller, show the host's pictures through a Presenter, keep
// the two clipboards in step, and send the user's input, files and requests to the
// host.
//
// Threads: Connect and then Run on the session's task; Send from the window's thread;
// the requests (SetPrivacy…, SendFile) and the getters from any thread. Writes to the
// relay are serialised one at a time; Close and the getters never wait behind a write.
#pragma once

#include "api/api.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "clipboard/clipboard.hpp"
#include "codec/jpeg.hpp"
#include "link/link.hpp"
#include "link/relay.hpp"
#include "logging/log.hpp"
#include "p2p/session_path.hpp"
#include "proto/file.hpp"
#include "proto/monitor.hpp"
#include "proto/proto.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace orbivane::client {

// Where the session's pictures and title go (the viewer window).
class Presenter {
 public:
  virtual ~Presenter() = default;
  // Copies the picture before returning.
  virtual void Present(const codec::Picture& picture) = 0;
  virtual void SetTitle(std::string_view text) = 0;
};

// The session's waits.
struct Timing {
  base::Duration KeepaliveEvery = std::chrono::seconds(5);  // between relay keepalives
  base::Duration ReadTimeout = std::chrono::seconds(90);    // a relay silent this long has failed
  base::Duration FileAckTimeout = std::chrono::seconds(30);
};

class Session;

// Makes sessions; one per connection attempt.
struct Controller {
  api::Client API;
  std::string Base;
  std::string ClientUID;
  std::shared_ptr<logging::Logger> Logger;  // absent: no lines
  link::DialOptions Dial = {};
  // Makes the direct path when the server hands out a key; empty: relay only.
  p2p::NewPeerFn NewPeer = p2p::NewPeer;
  Timing Waits = {};
  base::Clock* Clock = nullptr;  // nullptr: the system clock
  // The local clipboard each session keeps in step with the host's; empty, or nullptr
  // from it: the session runs without clipboard sync.
  std::function<std::shared_ptr<clipboard::Clipboard>()> OpenClipboard = {};

  std::unique_ptr<Session> NewSession(Presenter* presenter) const;
};

class Session {
 public:
  // relay: one already joined (tests); Connect then is not called.
  Session(Controller ctrl, Presenter* presenter, std::shared_ptr<link::Relay> relay = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Result<void> Connect(const base::Context& ctx, std::string_view code, std::string_view password);
  // Until ctx ends (its error), the relay fails (that error) or a write fails (that one).
  base::Result<void> Run(const base::Context& ctx);
  // One input event from the window; Ctrl+Alt+M switches the host's monitor.
  void Send(const proto::InputEvent& event);

  base::Result<void> SetPrivacy(bool on);
  bool Privacy() const { return privOn_.load(); }
  base::Result<void> SetRecord(bool on);
  std::pair<bool, std::string> Record() const;
  base::Result<void> AddVirtualDisplay();
  base::Result<void> RemoveVirtualDisplay();
  std::tuple<int, int, std::string> VirtualDisplay() const;
  std::vector<proto::Monitor> Monitors() const;
  // The host's system as the server named it at Connect ("windows", "linux"; may be empty).
  std::string RemoteOS() const;

  void SetP2PHandler(std::function<void(std::span<const std::uint8_t>)> inbound, link::SendFrameFn outbound);
  base::Result<void> SendP2PSignal(std::span<const std::uint8_t> signal);

  // Uploads one file to the host's download folder.
  base::Result<void> SendFile(const base::Context& ctx, const std::filesystem::path& path);

  // Ends the peer and the relay connection; harmless when repeated.
  void Close();

  // One relay write (5 s deadline), serialised with every other. A failed write ends
  // the session: the relay is broken for every writer.
  base::Result<void> writeWS(std::span<const std::uint8_t> frame);

  // Whole pictures asked for because of a gap or a late picture (for tests and reports).
  int Repairs() const { return repairs_.load(); }

 private:
  struct frameState;
  struct ackSlot;

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (ctrl_.Logger) ctrl_.Logger->Printf(f, std::forward<A>(a)...);
  }
  void startPeer(const api::Session& res);
  std::shared_ptr<link::Relay> relay() const;

  // One frame from either path (the Run thread), and one handler per frame type.
  void handleFrame(std::span<const std::uint8_t> frame);
  void onPicture(std::span<const std::uint8_t> frame);
  void onH264(std::span<const std::uint8_t> frame);
  void onSignal(std::span<const std::uint8_t> frame);
  void onMonitors(std::span<const std::uint8_t> frame);
  void onFileEnd(std::span<const std::uint8_t> frame);
  void onFileAck(std::span<const std::uint8_t> frame);
  void onPrivacy(std::span<const std::uint8_t> frame);
  void onRecord(std::span<const std::uint8_t> frame);
  void onVDisplay(std::span<const std::uint8_t> frame);
  void onCaps(std::span<const std::uint8_t> frame);
  // A picture that came in fragments was lost on the way (a thread of the peer).
  void onDirectLoss();

  void noteSeq(std::uint32_t seq, bool keepalive);
  void picture();
  std::string pathHint() const;
  void setMonitorHintLocked();
  void dispatchFileAck(std::uint32_t id, std::int64_t ack, std::string fail);
  base::Result<proto::FileAck> awaitFileAck(const base::Context& ctx, ackSlot& slot);

  const Controller ctrl_;
  Presenter* const p_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // relay, peer, signal handlers; never held across I/O
  std::shared_ptr<link::Relay> relay_;
  std::string remoteOS_;
  std::unique_ptr<p2p::SessionPath> path_;
  std::shared_ptr<p2p::Peer> p2p_;
  std::function<void(std::span<const std::uint8_t>)> onP2PSignal_;
  link::SendFrameFn sendSignal_;
  std::mutex writeMu_;  // held for each whole relay write
  mutable std::mutex errMu_;
  std::optional<base::Error> writeErr_;  // the first failed write

  std::atomic<int> repairs_{0};
  std::mutex lossMu_;
  std::optional<base::TimePoint> lossRepair_;  // the last whole picture asked for after a loss
  std::atomic<bool> privOn_{false};
  std::atomic<bool> recOn_{false};
  mutable std::mutex recMu_;
  std::string recPath_;

  mutable std::mutex vdMu_;
  int vdCount_ = 0, vdTotal_ = 0;
  std::string vdErr_;

  struct ackSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<proto::FileAck> ack;
  };
  std::mutex fileMu_;
  std::uint32_t fileSeq_ = 0;
  std::map<std::uint32_t, std::shared_ptr<ackSlot>> acks_;

  mutable std::mutex monMu_;
  std::vector<proto::Monitor> monitors_;
  int curMonitor_ = 0;
  std::string monitorHint_;
  bool ctrlDown_ = false, altDown_ = false;  // the window's thread only

  std::unique_ptr<frameState> run_;  // the Run thread only
};

}  // namespace orbivane::client
