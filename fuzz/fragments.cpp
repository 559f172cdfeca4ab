// Fragment and resend packets in any order and at any time: the reassembler never
// crashes, holds no more than its bounds, and hands on only whole frames within the
// size limit. Each record of the input: op (1), milliseconds later (1), length (2,
// big-endian), payload; an odd op polls instead of adding.
#include "base/bytes.hpp"
#include "p2p/fragment.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p2p = orbivane::p2p;
  p2p::Reassembler r;
  p2p::SentFrames sent;
  orbivane::base::TimePoint now{std::chrono::seconds(1)};
  std::span<const std::uint8_t> in(data, size);
  std::size_t delivered = 0;
  while (in.size() >= 4) {
    const std::uint8_t op = in[0];
    now += std::chrono::milliseconds(in[1]);
    const std::size_t len = std::min<std::size_t>(orbivane::base::load_be16(in.data() + 2), in.size() - 4);
    const auto payload = in.subspan(4, len);
    in = in.subspan(4 + len);
    p2p::Reassembler::Output out;
    if (op % 2 == 1) {
      r.Poll(now, out);
    } else {
      (void)r.Add(payload, now, out);
    }
    // The sender numbers its frames from 1.
    if (auto req = p2p::ParseResend(payload); req && req->id != 0) {
      if (req->indices.size() > p2p::kMaxResendIndices) std::abort();
      sent.Remember(req->id, std::make_shared<const orbivane::base::Bytes>(payload.begin(), payload.end()),
                    now);
      for (const auto& f : sent.Resend(*req, now)) {
        if (f.size() > p2p::kMaxUDPFrame || !p2p::ParseFragment(f)) std::abort();
      }
    }
    if (r.inFlight() > p2p::kMaxFramesInFlight || r.buffered() > p2p::kMaxBufferedBytes) std::abort();
    for (const auto& f : out.frames) {
      if (f.size() > p2p::kMaxFragmentedFrame) std::abort();
      ++delivered;
    }
    for (const auto& q : out.resend) {
      if (q.indices.size() > p2p::kMaxResendIndices) std::abort();
      if (orbivane::base::Bytes b = p2p::EncodeResend(q); b.size() > p2p::kMaxUDPFrame) std::abort();
    }
  }
  (void)delivered;
  return 0;
}
