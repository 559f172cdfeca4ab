// H.264 byte-stream helpers on arbitrary encoder output: conversion always yields a
// stream that starts with a start code and is stable when converted again, and the
// parameter sets, when found, are exactly one SPS and one PPS behind 4-byte codes.
#include "video/mf/annexb.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

namespace mf = orbivane::video::mf;
namespace base = orbivane::base;
using Span = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(Span s, Span prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

constexpr std::uint8_t kThree[] = {0, 0, 1}, kFour[] = {0, 0, 0, 1};

bool startsWithStartCode(Span s) { return startsWith(s, kThree) || startsWith(s, kFour); }

// NAL header positions of s: the byte after each 00 00 01 (a 4-byte code ends in one).
std::vector<std::size_t> headers(Span s) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) at.push_back(i + 3);
  return at;
}

void conversion(Span in) {
  const base::Bytes out = mf::toAnnexB(in);
  check(out.empty() == in.empty());
  if (in.empty()) return;
  check(startsWithStartCode(out));
  check(out.size() <= in.size() + 4);  // never more than one added start code
  check(mf::toAnnexB(out) == out);
}

void parameterSets(Span in) {
  const auto ps = mf::parameterSets(in);
  if (!ps) return;
  check(startsWith(*ps, kFour));
  const auto at = headers(*ps);
  int sps = 0, pps = 0;
  for (std::size_t h : at) {
    check(h < ps->size());
    const int type = (*ps)[h] & 0x1F;
    sps += type == 7;
    pps += type == 8;
  }
  check(at.size() == 2 && sps == 1 && pps == 1);
  // Whatever the extraction finds, the type scan finds too.
  check(mf::hasNALType(in, 7) && mf::hasNALType(in, 8) && mf::isKeyframe(in));
  check(mf::parameterSets(*ps) == ps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that the sanitizers see any read past it.
  const base::Bytes copy(data, data + size);
  const Span in(copy);
  conversion(in);
  parameterSets(in);
  check(mf::isKeyframe(in) == (mf::hasNALType(in, 5) || mf::hasNALType(in, 7)));
  for (int type = 0; type < 32; ++type) (void)mf::hasNALType(in, type);
  (void)mf::parameterSets(mf::toAnnexB(in));
  return 0;
}
