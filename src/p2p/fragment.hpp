// Session frames larger than one datagram, cut into sealed fragment packets and put
// together again on the other side. Values only: no sockets and no clock of their own,
// every call takes the time it happens at.
//
// Fragment payload (packet type F):  frame id (4) | index (2) | count (2) | slice
// Resend request (packet type N):    frame id (4) | index (2) ...   (no index: all)
//
// All numbers are big-endian, like the sealed packet's own header. Frame ids count up
// from 1 on the sending side; every frame, also one that fits a single fragment, takes
// an id once both sides use fragments, so that the receiver hands frames on in the
// order they were sent.
#pragma once

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "p2p/peer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orbivane::p2p {

inline constexpr std::size_t kFragmentHeader = 8;
// Every slice but a frame's last has exactly this size, so a sealed fragment stays
// within the 1200-byte datagram.
inline constexpr std::size_t kFragmentSlice = kMaxUDPFrame - kFragmentHeader;
// The largest frame carried in fragments, the same bound as the LAN tunnel's.
inline constexpr std::size_t kMaxFragmentedFrame = kMaxLANFrame;
inline constexpr std::size_t kMaxFragments = (kMaxFragmentedFrame + kFragmentSlice - 1) / kFragmentSlice;
// Frames the receiver keeps at once (incomplete, or complete and waiting for an
// earlier one), and the bytes they may hold together.
inline constexpr std::size_t kMaxFramesInFlight = 16;
inline constexpr std::size_t kMaxBufferedBytes = 2 * kMaxFragmentedFrame;
// An incomplete frame is given up when no new fragment of it came for this long (a
// large frame on a slow path keeps going as long as it makes progress).
inline constexpr base::Duration kFrameGiveUp = std::chrono::milliseconds(250);
// Missing fragments are asked for again when nothing came for this long.
inline constexpr base::Duration kResendEvery = std::chrono::milliseconds(40);
// How long a sent frame can be asked for again (sending the largest frame into a
// slow path takes a while, and the receiver waits as long as it makes progress).
inline constexpr base::Duration kSentKeep = std::chrono::seconds(2);
// Indices per resend request (a request stays well inside one datagram).
inline constexpr std::size_t kMaxResendIndices = 256;

struct Fragment {
  std::uint32_t id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::span<const std::uint8_t> slice;
};

// Fragments a frame of size bytes takes (at least one).
std::size_t FragmentCount(std::size_t size);
// The payload of fragment index of frame (index < FragmentCount(frame.size())).
base::Bytes EncodeFragment(std::uint32_t id, std::span<const std::uint8_t> frame, std::size_t index);
// Checks the header and the slice size against index and count; the slice refers
// into payload.
base::Result<Fragment> ParseFragment(std::span<const std::uint8_t> payload);

struct ResendRequest {
  std::uint32_t id = 0;
  std::vector<std::uint16_t> indices;  // empty: every fragment of the frame
  friend bool operator==(const ResendRequest&, const ResendRequest&) = default;
};
base::Bytes EncodeResend(const ResendRequest& r);
// At most kMaxResendIndices indices; an odd trailing byte is an error.
base::Result<ResendRequest> ParseResend(std::span<const std::uint8_t> payload);

// The receiving side. Frames come out whole and in id order. A frame that makes no
// progress for kFrameGiveUp, or one the bounds leave no room for, is given up and
// counted as lost; the frames that waited behind it come out then.
class Reassembler {
 public:
  struct Output {
    std::vector<base::Bytes> frames;    // whole frames, in id order
    std::vector<ResendRequest> resend;  // fragments to ask the sender for again
    std::size_t lost = 0;               // frames given up
  };

  // One fragment packet's payload, received at now. A malformed fragment, or one
  // that contradicts what came before for its frame, is refused and changes nothing.
  base::Result<void> Add(std::span<const std::uint8_t> payload, base::TimePoint now, Output& out);
  // The sender's word that frames up to last went out: ids never seen are asked for
  // whole (the last frames of a burst have no later packet that would show them lost).
  void NoteSent(std::uint32_t last, base::TimePoint now, Output& out);
  // Gives up what waited too long and asks again for what is still missing.
  void Poll(base::TimePoint now, Output& out);
  // Something incomplete waits (Poll then has work).
  bool Pending() const { return !frames_.empty(); }

  std::size_t buffered() const { return bytes_; }
  std::size_t inFlight() const { return frames_.size(); }
  std::uint64_t lostTotal() const { return lostTotal_; }

 private:
  struct partial {
    std::uint16_t count = 0;  // 0: nothing of it came yet (known only by a later id)
    std::vector<base::Bytes> slices;
    std::vector<bool> have;
    std::size_t received = 0;
    std::size_t bytes = 0;
    std::size_t scanned = 0;         // the missing ones below were asked for
    bool askedAll = false;           // every missing one was asked for (a later frame came)
    base::TimePoint lastArrival{};   // a new fragment of it came (or a later id showed it lost)
    base::TimePoint lastActivity{};  // an arrival or a request for it
    bool complete() const { return count > 0 && received == count; }
  };

  void dropHead(Output& out);
  // Hands on or gives up every frame below id.
  void advanceTo(std::uint32_t id, Output& out);
  void deliver(base::TimePoint now, Output& out);
  // Keeps the window for id (pushing the oldest out) and adds the ids below it that
  // nothing was seen of.
  void reach(std::uint32_t id, base::TimePoint now, Output& out);
  // Asks for the missing fragments of f below limit: those not asked for yet, or with
  // again every one.
  void askMissing(std::uint32_t id, partial& f, std::size_t limit, bool again, base::TimePoint now,
                  Output& out);

  std::uint32_t next_ = 1;  // the next id to hand on
  std::map<std::uint32_t, partial> frames_;
  std::size_t bytes_ = 0;
  std::uint64_t lostTotal_ = 0;
};

// The sending side's memory of recent frames, to answer resend requests.
class SentFrames {
 public:
  // Keeps frame under id while it goes out; forgets what was sent more than kSentKeep
  // ago, and the oldest beyond kMaxFramesInFlight frames or kMaxBufferedBytes.
  void Remember(std::uint32_t id, std::shared_ptr<const base::Bytes> frame, base::TimePoint now);
  // The last fragment of id went out at now: its kSentKeep counts from here, so a
  // frame whose sending takes longer (a slow machine or path) can still be mended.
  void Sent(std::uint32_t id, base::TimePoint now);
  // Forgets the frame under id (it never went out).
  void Forget(std::uint32_t id);
  // The fragment payloads a request asks for (nothing for a forgotten frame; indices
  // out of range are skipped).
  std::vector<base::Bytes> Resend(const ResendRequest& r, base::TimePoint now);

 private:
  void forget(base::TimePoint now);
  struct sent {
    std::uint32_t id;
    std::shared_ptr<const base::Bytes> frame;
    base::TimePoint at;
    bool sending = true;  // not given up by age before its last fragment went out
  };
  std::vector<sent> frames_;
  std::size_t bytes_ = 0;
};

}  // namespace orbivane::p2p
