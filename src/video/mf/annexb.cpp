/*
 * Finds NAL units by scanning for start codes and writes units back out behind a uniform 4-byte
 * code. The keyframe test is two type searches, while taking out the parameter sets is one forward
 * scan that stops once both are found. The start code tests check the index against the size
 * before reading, so the scans can run up to the end of the data.
 */
#include "video/mf/annexb.hpp"

#include "base/bytes.hpp"

#include <iterator>

namespace orbivane::video::mf {
namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr int kTypeIDR = 5;
constexpr int kTypeSPS = 7;
constexpr int kTypePPS = 8;

bool startCode3At(Span d, std::size_t i) {
  return i + 2 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
}

bool startCode4At(Span d, std::size_t i) {
  return i + 3 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
}

int nalType(std::uint8_t header) { return header & 0x1F; }

void appendUnit(base::Bytes& out, Span unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

base::Bytes toAnnexB(Span data) {
  if (data.empty()) return {};
  if (startCode3At(data, 0) || startCode4At(data, 0)) return base::Bytes(data.begin(), data.end());

  // Some encoders hand out AVC-style samples with 4-byte length prefixes instead.
  if (data.size() > 3) {
    const std::uint32_t first = base::load_be32(data.data());
    // The size is at least 4 here, so the subtraction cannot wrap. For 00 00 00 02 65 AA the
    // length 2 fits 6 - 4 = 2 and the data is read as prefixed.
    if (first != 0 && first <= data.size() - 4) {
      base::Bytes out;
      out.reserve(data.size());
      std::size_t i = 0;
      while (data.size() - i >= 4) {
        const std::uint32_t len = base::load_be32(data.data() + i);
        // Comparing with the bytes left, not adding to i, keeps a huge length from overflowing.
        // Units already written are kept.
        if (len == 0 || len > data.size() - i - 4) break;
        appendUnit(out, data.subspan(i + 4, len));
        i += 4 + std::size_t{len};
      }
      if (!out.empty()) return out;
    }
  }

  base::Bytes out;
  out.reserve(data.size() + sizeof kStartCode);
  appendUnit(out, data);
  return out;
}

bool hasNALType(Span annexB, int type) {
  const std::size_t n = annexB.size();
  for (std::size_t i = 0; i + 3 < n; ++i) {
    // In 00 00 00 01 65 the 3-byte test fails at index 0, and the 4-byte branch reads the header
    // at index 4.
    if (startCode3At(annexB, i)) {
      if (nalType(annexB[i + 3]) == type) return true;
    } else if (i + 4 < n && startCode4At(annexB, i)) {
      if (nalType(annexB[i + 4]) == type) return true;
    }
  }
  return false;
}

std::optional<base::Bytes> parameterSets(Span annexB) {
  const std::size_t n = annexB.size();
  base::Bytes out;
  bool haveSPS = false, havePPS = false;
  std::size_t p = 0;
  while (p + 4 < n && !(haveSPS && havePPS)) {
    std::size_t start;
    if (startCode3At(annexB, p)) {
      start = p + 3;
    } else if (startCode4At(annexB, p)) {
      start = p + 4;
    } else {
      ++p;
      continue;
    }
    const int type = nalType(annexB[start]);
    // Null for other types. The pointer lets SPS and PPS share the code below, and a flag already
    // set makes repeats pass by.
    bool* taken = type == kTypeSPS ? &haveSPS : type == kTypePPS ? &havePPS : nullptr;
    if (taken == nullptr || *taken) {
      p = start;  // step over the start code; the scan finds the next one
      continue;
    }
    // The header is non-zero, so no start code can begin at it.
    std::size_t end = start + 1;
    while (end < n && !startCode3At(annexB, end) && !startCode4At(annexB, end)) ++end;
    appendUnit(out, annexB.subspan(start, end - start));
    *taken = true;
    p = end;
  }
  if (!haveSPS || !havePPS) return std::nullopt;
  return out;
}

bool isKeyframe(Span annexB) { return hasNALType(annexB, kTypeIDR) || hasNALType(annexB, kTypeSPS); }

}  // namespace orbivane::video::mf
