/*
 * Cuts frames into numbered fragments, rebuilds them in id order on the receiving side and answers
 * requests for lost ones from a short memory of sent frames. Add, NoteSent and Poll all work on
 * one map of frames whose ids run without holes from next_ upwards, with placeholders for ids
 * nothing came of. Each may append whole frames, resend requests and losses to the caller's
 * Output. A frame leaves the map by being handed on or given up, and next_ then moves past it, so
 * late fragments of it are ignored. On the sending side Remember comes first, then Sent or Forget,
 * while Resend looks frames up by id.
 */
#include "p2p/fragment.hpp"

#include <algorithm>
#include <utility>

namespace orbivane::p2p {

// Rounds up: exactly kFragmentSlice bytes take one fragment, one byte more takes two. An empty
// frame still takes one, so that its id reaches the receiver.
std::size_t FragmentCount(std::size_t size) {
  return size == 0 ? 1 : (size + kFragmentSlice - 1) / kFragmentSlice;
}

base::Bytes EncodeFragment(std::uint32_t id, std::span<const std::uint8_t> frame, std::size_t index) {
  const std::size_t count = FragmentCount(frame.size());
  // Clamping keeps the subtraction below from wrapping. For an empty frame both start and len are
  // 0 and the payload is just the header.
  const std::size_t start = std::min(index * kFragmentSlice, frame.size());
  const std::size_t len = std::min(kFragmentSlice, frame.size() - start);
  base::Bytes out(kFragmentHeader + len);
  base::store_be32(out.data(), id);
  base::store_be16(out.data() + 4, static_cast<std::uint16_t>(index));
  base::store_be16(out.data() + 6, static_cast<std::uint16_t>(count));
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(start), len, out.begin() + kFragmentHeader);
  return out;
}

base::Result<Fragment> ParseFragment(std::span<const std::uint8_t> payload) {
  if (payload.size() < kFragmentHeader) return base::fail("分片头不完整");
  Fragment f{.id = base::load_be32(payload.data()),
             .index = base::load_be16(payload.data() + 4),
             .count = base::load_be16(payload.data() + 6),
             .slice = payload.subspan(kFragmentHeader)};
  // Ids start at 1, so 0 can't belong to a frame.
  if (f.id == 0) return base::fail("分片的帧号为 0");
  if (f.count == 0 || f.count > kMaxFragments) return base::fail(base::errorf("分片数超出范围: {}", f.count));
  if (f.index >= f.count) return base::fail(base::errorf("分片序号 {} 不小于分片数 {}", f.index, f.count));
  // Every slice but the last is full, so count alone bounds the frame's size.
  const bool last = f.index + 1 == f.count;
  // An empty last slice is valid only for an empty frame, since a frame that fills its slices
  // exactly has no extra fragment.
  if (last ? (f.slice.size() > kFragmentSlice || (f.slice.empty() && f.count > 1))
           : f.slice.size() != kFragmentSlice)
    return base::fail(base::errorf("分片长度不符: {}", f.slice.size()));
  return f;
}

base::Bytes EncodeResend(const ResendRequest& r) {
  base::Bytes out(4 + 2 * r.indices.size());
  base::store_be32(out.data(), r.id);
  for (std::size_t i = 0; i < r.indices.size(); ++i) base::store_be16(out.data() + 4 + 2 * i, r.indices[i]);
  return out;
}

base::Result<ResendRequest> ParseResend(std::span<const std::uint8_t> payload) {
  // Three indices make 10 bytes; 9 bytes leave half an index and are refused. Just 4 bytes is
  // valid and asks for the whole frame.
  if (payload.size() < 4 || (payload.size() - 4) % 2 != 0) return base::fail("重发请求长度不符");
  const std::size_t n = (payload.size() - 4) / 2;
  if (n > kMaxResendIndices) return base::fail(base::errorf("重发请求的分片过多: {}", n));
  ResendRequest r{.id = base::load_be32(payload.data()), .indices = {}};
  r.indices.reserve(n);
  for (std::size_t i = 0; i < n; ++i) r.indices.push_back(base::load_be16(payload.data() + 4 + 2 * i));
  return r;
}

// ---- receiving ----------------------------------------------------------------------

base::Result<void> Reassembler::Add(std::span<const std::uint8_t> payload, base::TimePoint now, Output& out) {
  auto f = ParseFragment(payload);
  if (!f) return base::fail(std::move(f.error()));
  if (f->id < next_) return {};  // handed on or given up already
  auto known = frames_.find(f->id);
  // A count of 0 marks a placeholder, which has nothing to contradict yet.
  if (known != frames_.end() && known->second.count != 0) {
    if (known->second.count != f->count)
      return base::fail(base::errorf("分片数 {} 与同一帧先前的 {} 不符", f->count, known->second.count));
    if (known->second.have[f->index]) return {};  // a duplicate
  }
  // The bytes: the oldest frames go first, never the one this fragment belongs to.
  while (bytes_ + f->slice.size() > kMaxBufferedBytes && !frames_.empty() && frames_.begin()->first != f->id)
    dropHead(out);
  // Here the frame itself is the oldest and later ones fill the buffer. The fragment is dropped
  // without being marked as received, so it can be asked for again.
  if (bytes_ + f->slice.size() > kMaxBufferedBytes) return {};
  reach(f->id, now, out);
  // Finds the placeholder if a later id made one, or starts the frame.
  auto [it, inserted] = frames_.try_emplace(f->id);
  partial& p = it->second;
  if (p.count == 0) {
    p.count = f->count;
    p.slices.resize(f->count);
    p.have.assign(f->count, false);
  }
  p.slices[f->index].assign(f->slice.begin(), f->slice.end());
  p.have[f->index] = true;
  ++p.received;
  p.bytes += f->slice.size();
  bytes_ += f->slice.size();
  p.lastArrival = p.lastActivity = now;

  // Packets are never reordered on a path (the cipher refuses that), so whatever is
  // missing below this fragment was lost: ask for it at once.
  for (auto& [id, earlier] : frames_) {
    if (id >= f->id) break;
    // One request per frame from here; repeats are left to Poll.
    if (earlier.complete() || earlier.askedAll) continue;
    askMissing(id, earlier, earlier.count, false, now, out);
    earlier.askedAll = true;
  }
  // If 0, 1 and 4 arrive, the call for 4 asks for 2 and 3. Fragments above 4 may still be on their
  // way.
  askMissing(f->id, p, f->index, false, now, out);
  deliver(now, out);
  return {};
}

// Callers make sure that id is not below next_, as the unsigned difference would wrap. With next_
// 5 and id 25, the window moves up to 10, leaving the 16 ids 10 to 25.
void Reassembler::reach(std::uint32_t id, base::TimePoint now, Output& out) {
  // The window: ids far ahead push the oldest out.
  if (id - next_ >= kMaxFramesInFlight)
    advanceTo(id - static_cast<std::uint32_t>(kMaxFramesInFlight) + 1, out);
  // Ids between the last one seen and this one: nothing of them came.
  const std::uint32_t from = frames_.empty() ? next_ : std::max(next_, frames_.rbegin()->first + 1);
  for (std::uint32_t gap = from; gap < id; ++gap) {
    partial& g = frames_[gap];
    g.lastArrival = g.lastActivity = now;
  }
}

void Reassembler::NoteSent(std::uint32_t last, base::TimePoint now, Output& out) {
  if (last == 0 || last < next_) return;
  reach(last, now, out);
  // reach only fills the ids below last, so last itself may need its placeholder here.
  if (!frames_.contains(last)) {
    partial& g = frames_[last];
    g.lastArrival = g.lastActivity = now;
  }
  for (auto& [id, f] : frames_) {
    if (id > last) break;
    if (f.complete() || f.askedAll) continue;
    askMissing(id, f, f.count, false, now, out);
    f.askedAll = true;
  }
  deliver(now, out);
}

void Reassembler::Poll(base::TimePoint now, Output& out) {
  // Runs first so that nothing is asked for on behalf of a frame about to be given up.
  deliver(now, out);
  for (auto& [id, f] : frames_) {
    if (f.complete() || now - f.lastActivity < kResendEvery) continue;
    askMissing(id, f, f.count, true, now, out);
  }
}

void Reassembler::askMissing(std::uint32_t id, partial& f, std::size_t limit, bool again, base::TimePoint now,
                             Output& out) {
  // Without a fragment the count is unknown, so the empty index list asks for the whole frame.
  if (f.count == 0) {
    if (f.askedAll && !again) return;
    f.askedAll = true;
    f.lastActivity = now;
    out.resend.push_back(ResendRequest{.id = id, .indices = {}});
    return;
  }
  limit = std::min<std::size_t>(limit, f.count);
  ResendRequest r{.id = id, .indices = {}};
  bool asked = false;
  // Each index is looked at once on the way, so a frame costs its count, not its square.
  for (std::size_t i = again ? 0 : f.scanned; i < limit; ++i) {
    if (f.have[i]) continue;
    r.indices.push_back(static_cast<std::uint16_t>(i));
    if (r.indices.size() == kMaxResendIndices)
      out.resend.push_back(std::exchange(r, ResendRequest{.id = id, .indices = {}}));
    asked = true;
  }
  f.scanned = std::max(f.scanned, limit);
  // An empty list must not go out: it would ask for every fragment. 600 missing ones give requests
  // of 256, 256 and 88.
  if (!r.indices.empty()) out.resend.push_back(std::move(r));
  if (asked) f.lastActivity = now;
}

// Needs a non-empty map. Moving next_ makes Add ignore whatever still arrives for this id.
void Reassembler::dropHead(Output& out) {
  auto it = frames_.begin();
  bytes_ -= it->second.bytes;
  next_ = std::max(next_, it->first + 1);
  frames_.erase(it);
  ++out.lost;
  ++lostTotal_;
}

// With next_ 5, frame 5 complete, 6 incomplete and nothing above, moving to 10 hands on 5, loses 6
// and then counts 7, 8 and 9 as skipped.
void Reassembler::advanceTo(std::uint32_t id, Output& out) {
  while (!frames_.empty() && frames_.begin()->first < id) {
    auto it = frames_.begin();
    if (it->first != next_) break;  // a gap below: counted below
    if (!it->second.complete()) {
      dropHead(out);
      continue;
    }
    base::Bytes frame;
    for (auto& s : it->second.slices) frame.insert(frame.end(), s.begin(), s.end());
    out.frames.push_back(std::move(frame));
    bytes_ -= it->second.bytes;
    frames_.erase(it);
    ++next_;
  }
  if (next_ < id) {
    // Ids nothing was seen of: lost as well.
    std::uint64_t skipped = id - next_;
    // Entries erased here lie within the skipped range, so they are not counted one by one.
    for (auto it = frames_.begin(); it != frames_.end() && it->first < id;) {
      bytes_ -= it->second.bytes;
      it = frames_.erase(it);
    }
    out.lost += skipped;
    lostTotal_ += skipped;
    next_ = id;
  }
}

// Only the head is looked at, so a complete frame waits behind an incomplete one. Once the head
// goes, the loop carries on and releases those behind it in the same call.
void Reassembler::deliver(base::TimePoint now, Output& out) {
  while (!frames_.empty()) {
    auto it = frames_.begin();
    partial& f = it->second;
    if (f.complete()) {
      base::Bytes frame;
      frame.reserve(f.bytes);
      for (auto& s : f.slices) frame.insert(frame.end(), s.begin(), s.end());
      out.frames.push_back(std::move(frame));
      bytes_ -= f.bytes;
      next_ = it->first + 1;
      frames_.erase(it);
    } else if (now - f.lastArrival >= kFrameGiveUp) {
      // The test uses lastArrival, not lastActivity, so repeated requests alone don't keep a frame
      // alive.
      dropHead(out);
    } else {
      return;
    }
  }
}

// ---- sending ------------------------------------------------------------------------

void SentFrames::Remember(std::uint32_t id, std::shared_ptr<const base::Bytes> frame, base::TimePoint now) {
  // The size must be read before frame is moved from on the next line.
  bytes_ += frame->size();
  frames_.push_back(sent{id, std::move(frame), now});
  forget(now);
}

// Drops from the front and stops at the first frame worth keeping. The count and byte bounds apply
// even to a frame still being sent; age does not.
void SentFrames::forget(base::TimePoint now) {
  std::size_t drop = 0;
  std::size_t bytes = bytes_;
  while (drop < frames_.size()) {
    const sent& s = frames_[drop];
    const bool old = !s.sending && now - s.at > kSentKeep;
    const bool over = frames_.size() - drop > kMaxFramesInFlight || bytes > kMaxBufferedBytes;
    if (!old && !over) break;
    // Lowering the total here lets the next round judge the bound by what would remain.
    bytes -= s.frame->size();
    ++drop;
  }
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(drop));
  bytes_ = bytes;
}

void SentFrames::Sent(std::uint32_t id, base::TimePoint now) {
  for (sent& s : frames_) {
    if (s.id != id) continue;
    s.sending = false;
    s.at = now;
  }
  forget(now);
}

void SentFrames::Forget(std::uint32_t id) {
  // The predicate runs exactly once per entry, so it can adjust bytes_ as it goes.
  std::erase_if(frames_, [&](const sent& s) {
    if (s.id != id) return false;
    bytes_ -= s.frame->size();
    return true;
  });
}

std::vector<base::Bytes> SentFrames::Resend(const ResendRequest& r, base::TimePoint now) {
  // Runs before the search: expired frames are no longer served, and the iterator found below
  // stays valid.
  forget(now);
  std::vector<base::Bytes> out;
  auto it = std::ranges::find_if(frames_, [&](const sent& s) { return s.id == r.id; });
  if (it == frames_.end()) return out;
  const std::size_t count = FragmentCount(it->frame->size());
  if (r.indices.empty()) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(EncodeFragment(r.id, *it->frame, i));
    return out;
  }
  for (std::uint16_t i : r.indices) {
    if (i < count) out.push_back(EncodeFragment(r.id, *it->frame, i));
  }
  return out;
}

}  // namespace orbivane::p2p
