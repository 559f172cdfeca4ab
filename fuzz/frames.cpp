// Session frames: every decoder on every input never crashes or reads past the
// buffer, and whatever decodes re-encodes to a frame that decodes to the same values.
#include "proto/clipboard.hpp"
#include "proto/file.hpp"
#include "proto/h264.hpp"
#include "proto/monitor.hpp"
#include "proto/privacy.hpp"
#include "proto/proto.hpp"
#include "proto/record.hpp"
#include "proto/vdisplay.hpp"

#include <algorithm>
#include <cstdlib>

namespace {

namespace proto = orbivane::proto;
namespace base = orbivane::base;
using Span = std::span<const std::uint8_t>;

// Aborting, unlike assert, also works in builds that define NDEBUG, and the fuzzer reports it as a
// crash together with the input that caused it.
void check(bool ok) {
  if (!ok) std::abort();
}

// r holds exactly v.
template <class R, class T>
bool holds(const R& r, const T& v) {
  // The result is tested before it is dereferenced, so a failed decode makes this false and the
  // caller's check aborts.
  return r && *r == v;
}

// Compares contents, not addresses; spans of different lengths are unequal.
bool sameBytes(Span a, Span b) { return std::ranges::equal(a, b); }

bool sameFrame(const proto::DecodedFrame& a, const proto::DecodedFrame& b) {
  const auto &x = a.Frame, &y = b.Frame;
  if (a.Seq != b.Seq || x.W != y.W || x.H != y.H || x.Full != y.Full || x.JPEG != y.JPEG) return false;
  // The counts must match before the loop, which uses one index for both tile lists.
  if (x.Tiles.size() != y.Tiles.size()) return false;
  for (std::size_t i = 0; i < x.Tiles.size(); ++i) {
    const auto &s = x.Tiles[i], &t = y.Tiles[i];
    if (s.X != t.X || s.Y != t.Y || s.W != t.W || s.H != t.H || s.JPEG != t.JPEG) return false;
  }
  return true;
}

// Neither decoder is picked by frame type: both get the same bytes, and a refusal just skips that
// round trip.
void pictures(Span in) {
  if (auto d = proto::DecodeFrame(in)) {
    auto again = proto::DecodeFrame(proto::EncodeFrame(d->Frame, d->Seq));
    check(again && sameFrame(*d, *again));
  }
  if (auto d = proto::DecodeH264(in)) {
    // The encoded bytes stay in a named buffer until the comparison is over, so spans in the
    // decoded result stay valid even if they point into it.
    const base::Bytes out = proto::EncodeH264(d->AU, d->SeqHeader, d->W, d->H, d->Seq, d->Key);
    auto again = proto::DecodeH264(out);
    check(again && again->Seq == d->Seq && again->W == d->W && again->H == d->H && again->Key == d->Key &&
          sameBytes(again->AU, d->AU) && sameBytes(again->SeqHeader, d->SeqHeader));
  }
}

void binaries(Span in) {
  if (auto d = proto::DecodeInput(in)) {
    auto again = proto::DecodeInput(proto::EncodeInput(*d));
    check(again && *again == *d);
  }
  if (auto d = proto::DecodeClipboard(in)) {
    // Text beyond one frame's limit is cut; what is left must come back as it was.
    auto again = proto::DecodeClipboard(proto::EncodeClipboard(*d));
    check(again && again->size() <= proto::kMaxClipboardText && d->starts_with(*again));
    // The prefix test above would also accept an empty result, so text within the limit has to
    // come back whole.
    if (d->size() <= proto::kMaxClipboardText) check(*again == *d);
  }
  if (auto d = proto::ReadFileData(in)) {
    const base::Bytes out = proto::EncodeFileData(d->ID, d->Data);
    auto again = proto::ReadFileData(out);
    check(again && again->ID == d->ID && sameBytes(again->Data, d->Data));
  }
  if (auto d = proto::P2PSignalPayload(in)) {
    const base::Bytes out = proto::EncodeP2PSignal(*d);
    auto again = proto::P2PSignalPayload(out);
    check(again && sameBytes(*again, *d));
  }
  if (auto d = proto::KeepaliveSeq(in)) check(holds(proto::KeepaliveSeq(proto::EncodeKeepalive(*d)), *d));
  // The size test comes first, so the type byte at offset 3 is read only once the header is known
  // to be there.
  if (auto t = proto::FrameType(in)) check(in.size() >= proto::kHeaderSize && in[3] == *t);
}

void jsonBodies(Span in) {
  if (auto d = proto::DecodeCaps(in)) {
    auto again = proto::DecodeCaps(proto::EncodeCaps(*d));
    check(again && *again == *d);
  } else if (const proto::Caps* c = base::find<proto::Caps>(d.error())) {
    // A refusal can carry the capabilities it was about. Encoded again, they must be refused again
    // with the same error text; errors without them are skipped.
    auto again = proto::DecodeCaps(proto::EncodeCaps(*c));
    check(!again && again.error().text() == d.error().text());
  }
  if (auto d = proto::DecodeMonitors(in)) {
    auto again = proto::DecodeMonitors(proto::EncodeMonitors(d->Current, d->Monitors));
    check(again && *again == *d);
  }
  if (auto d = proto::DecodeMonitorSel(in))
    check(holds(proto::DecodeMonitorSel(proto::EncodeMonitorSel(*d)), *d));
  if (auto d = proto::DecodePrivacy(in)) {
    // The decoder yields the bare value, so it is wrapped in its record again before encoding.
    check(
        holds(proto::DecodePrivacy(proto::encodeJSONFrame(proto::TypePrivacy, proto::PrivacyState{*d})), *d));
  }
  if (auto d = proto::DecodeRecord(in)) {
    check(holds(proto::DecodeRecord(proto::encodeJSONFrame(proto::TypeRecord, *d)), *d));
  }
  if (auto d = proto::DecodeVDisplay(in)) {
    check(holds(proto::DecodeVDisplay(proto::encodeJSONFrame(proto::TypeVDisplay, *d)), *d));
  }
  // Both types share one body record. Each pass starts with a fresh one, so nothing decoded for
  // the first type can show up in the second.
  for (std::uint8_t type : {proto::TypeFileMeta, proto::TypeFileEnd}) {
    proto::FileMeta m;
    if (proto::decodeJSONFrame(in, type, m)) {
      proto::FileMeta back;
      check(proto::decodeJSONFrame(proto::encodeJSONFrame(type, m), type, back) && back == m);
    }
  }
  proto::FileAck a;
  if (proto::decodeJSONFrame(in, proto::TypeFileAck, a)) {
    // Starts from defaults, so a non-default field lost in encoding shows up as a difference.
    proto::FileAck back;
    check(proto::decodeJSONFrame(proto::encodeJSONFrame(proto::TypeFileAck, a), proto::TypeFileAck, back) &&
          back == a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that the sanitizers see any read past it.
  const base::Bytes frame(data, data + size);
  const Span in(frame);
  pictures(in);
  binaries(in);
  jsonBodies(in);
  return 0;
}
