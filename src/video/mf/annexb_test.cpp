/*
 * Checks conversion, type search, keyframe detection and parameter set extraction on small byte
 * tables, then runs them together on a real encoder stream. The stream test cuts the fixture into
 * units with its own splitter, so the expected bytes do not come from the code under test. It
 * needs the fixture under ORBIVANE_MF_TESTDATA; an unreadable file gives an empty stream, which
 * ends that test early.
 */
#include "video/mf/annexb.hpp"

#include "base/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

namespace orbivane::video::mf {
namespace {

using B = base::Bytes;
using Span = std::span<const std::uint8_t>;

// The rows pin the order of decisions: start code first, then length prefix, then wrapping the
// input whole. In 00 00 00 02 65 AA the length fits the two bytes left and is replaced by a start
// code; in 00 00 00 03 65 AA it does not, so all six bytes are kept behind a new one.
TEST(AnnexBConvert, Cases) {
  struct Case {
    const char* name;
    B in, out;
  } cases[] = {
      {"empty", {}, {}},
      {"3-byte start code kept", {0, 0, 1, 0x65, 0xAA}, {0, 0, 1, 0x65, 0xAA}},
      {"4-byte start code kept", {0, 0, 0, 1, 0x67, 0x42}, {0, 0, 0, 1, 0x67, 0x42}},
      {"bare 3-byte start code kept", {0, 0, 1}, {0, 0, 1}},
      // Length 1 looks like a start code and is taken as one.
      {"bare 4-byte start code kept", {0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x41}},
      {"one length-prefixed unit", {0, 0, 0, 2, 0x65, 0xAA}, {0, 0, 0, 1, 0x65, 0xAA}},
      {"several length-prefixed units",
       {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 3, 6, 7, 8},
       {0, 0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 1, 6, 7, 8}},
      {"length reaching exactly the end",
       {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 2, 0x41, 0xBB},
       {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0xBB}},
      {"zero length stops",
       {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 0, 0x41, 0xBB, 0, 0, 0, 1, 0x41},
       {0, 0, 0, 1, 0x65, 0xAA}},
      {"length past the end stops",
       {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 3, 0x41, 0xBB},
       {0, 0, 0, 1, 0x65, 0xAA}},
      {"trailing bytes shorter than a length dropped",
       {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 7},
       {0, 0, 0, 1, 0x65, 0xAA}},
      {"large length in the low bytes",
       {0, 0, 1, 4, 0x41},  // 00 00 01 is a start code first
       {0, 0, 1, 4, 0x41}},
      {"first length past the end", {0, 0, 0, 3, 0x65, 0xAA}, {0, 0, 0, 1, 0, 0, 0, 3, 0x65, 0xAA}},
      {"first length zero", {0, 0, 0, 0, 0x65}, {0, 0, 0, 1, 0, 0, 0, 0, 0x65}},
      {"high length byte set", {0x80, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x80, 0, 0, 1, 0x65}},
      {"three bytes", {0xAA, 0xBB, 0xCC}, {0, 0, 0, 1, 0xAA, 0xBB, 0xCC}},
      {"one byte", {0x65}, {0, 0, 0, 1, 0x65}},
      {"four zero bytes", {0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0}},
  };
  // A non-fatal check, so one bad row does not hide the rows after it; the streamed name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(toAnnexB(c.in), c.out) << c.name;
}

// Only the low five bits of a header count: 0x65 and 0x25 both give 5, and 0xE7 gives 7. Asking
// for 5 + 32 must fail, as a masked header never exceeds 31. The type 0 row has a start code and
// no header, and would catch a missing byte being taken as zero.
TEST(AnnexBNALType, Cases) {
  struct Case {
    const char* name;
    B in;
    int type;
    bool want;
  } cases[] = {
      {"empty", {}, 5, false},
      {"3-byte code, header in the last byte", {0, 0, 1, 0x65}, 5, true},
      {"4-byte code, header in the last byte", {0, 0, 0, 1, 0x65}, 5, true},
      {"3-byte code without header", {0xAA, 0, 0, 1}, 1, false},
      {"4-byte code without header", {0, 0, 0, 1}, 1, false},
      {"4-byte code without header, type 0", {0, 0, 0, 1}, 0, false},
      {"after other data", {0xAA, 0xBB, 0, 0, 1, 0x67, 0x42}, 7, true},
      {"second unit", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65, 0x88}, 5, true},
      {"first unit", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65, 0x88}, 1, true},
      {"absent type", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65, 0x88}, 7, false},
      {"reference bits ignored", {0, 0, 1, 0x25}, 5, true},
      {"forbidden bit ignored", {0, 0, 1, 0xE7}, 7, true},
      {"payload byte is no header", {0, 0, 1, 0x41, 0x65, 0x67}, 5, false},
      {"00 00 02 is no start code", {0, 0, 2, 0x65, 0}, 5, false},
      {"00 01 is no start code", {0xAA, 0, 1, 0x65, 0}, 5, false},
      {"no start code", {0x65, 0x65, 0x65, 0x65, 0x65}, 5, false},
      {"type out of range", {0, 0, 1, 0x65}, 5 + 32, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasNALType(c.in, c.type), c.want) << c.name;
}

// A PPS alone (0x68 gives 8) does not make a keyframe, while an SPS alone does. The SEI row
// carries 0x05 right after its header, to show that payload bytes are not mistaken for an IDR
// header.
TEST(AnnexBKeyframe, Cases) {
  struct Case {
    const char* name;
    B in;
    bool want;
  } cases[] = {
      {"empty", {}, false},
      {"IDR slice", {0, 0, 0, 1, 0x65, 0x88}, true},
      {"IDR slice of low priority", {0, 0, 1, 0x25, 0x88}, true},
      {"SPS alone", {0, 0, 0, 1, 0x67, 0x42}, true},
      {"SPS before a non-IDR slice", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x41, 0x9A}, true},
      {"PPS alone", {0, 0, 0, 1, 0x68, 0xCE}, false},
      {"non-IDR slice", {0, 0, 0, 1, 0x41, 0x9A}, false},
      {"SEI and access unit delimiter", {0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x09, 0xF0}, false},
      {"IDR only in the payload", {0, 0, 0, 1, 0x41, 0x65, 0x67}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKeyframe(c.in), c.want) << c.name;
}

// Expected units carry 4-byte codes even where the input has 3-byte ones, and keep the order of
// the input. In the emulation prevention row, 67 00 00 03 01 holds no 00 00 01, so the unit runs
// on to the next real start code.
TEST(AnnexBParameterSets, Cases) {
  struct Case {
    const char* name;
    B in;
    // Empty optional means that a set is missing, which is a different result from an empty byte
    // string.
    std::optional<B> want;
  } cases[] = {
      {"SPS then PPS",
       {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC, 0, 0, 0, 1, 0x65, 0x88},
       B{0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC}},
      {"PPS then SPS, 3-byte codes, last unit ends with the data",
       {0, 0, 1, 0x68, 0xCC, 0, 0, 1, 0x67, 0xAA},
       B{0, 0, 0, 1, 0x68, 0xCC, 0, 0, 0, 1, 0x67, 0xAA}},
      {"other units between",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x06, 0xEE, 0, 0, 1, 0x68, 0xCC, 0, 0, 1, 0x65},
       B{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xCC}},
      {"second SPS ignored",
       {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x67, 0xBB, 0, 0, 1, 0x68, 0xCC},
       B{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xCC}},
      {"second PPS ignored",
       {0, 0, 1, 0x68, 0xCC, 0, 0, 1, 0x68, 0xDD, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xEE},
       B{0, 0, 0, 1, 0x68, 0xCC, 0, 0, 0, 1, 0x67, 0xAA}},
      {"emulation prevention kept",
       {0, 0, 1, 0x67, 0, 0, 3, 1, 0, 0, 0, 1, 0x68, 0xCC},
       B{0, 0, 0, 1, 0x67, 0, 0, 3, 1, 0, 0, 0, 1, 0x68, 0xCC}},
      {"unit of only a header",
       {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0xCC},
       B{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0xCC}},
      {"trailing zeros at the end belong to the unit",
       {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xCC, 0, 0},
       B{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xCC, 0, 0}},
      {"reference bits ignored",
       {0, 0, 1, 0x27, 0xAA, 0, 0, 1, 0x48, 0xCC},
       B{0, 0, 0, 1, 0x27, 0xAA, 0, 0, 0, 1, 0x48, 0xCC}},
      // A header in the very last byte is past the scan.
      {"SPS header in the last byte", {0, 0, 1, 0x68, 0xCC, 0, 0, 1, 0x67}, std::nullopt},
      {"SPS header one before the end",
       {0, 0, 1, 0x68, 0xCC, 0, 0, 1, 0x67, 0xAA},
       B{0, 0, 0, 1, 0x68, 0xCC, 0, 0, 0, 1, 0x67, 0xAA}},
      {"only SPS", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x65, 0x88}, std::nullopt},
      {"only PPS", {0, 0, 0, 1, 0x68, 0xCC, 0, 0, 0, 1, 0x65, 0x88}, std::nullopt},
      {"SPS only in a payload", {0, 0, 1, 0x68, 0xCC, 0x67, 0xAA}, std::nullopt},
      {"no start code", {0x67, 0xAA, 0x68, 0xCC, 0x00}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parameterSets(c.in), c.want) << c.name;
}

// Three frames of a 64x48 test pattern from libx264 (SPS, PPS, SEI, IDR, two P slices):
//   ffmpeg -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 3 -pix_fmt yuv420p -c:v libx264
//     -bsf:v h264_mp4toannexb -f h264 testsrc_64x48.h264
B readFixture() {
  const auto path = std::filesystem::path(ORBIVANE_MF_TESTDATA) / "testsrc_64x48.h264";
  auto text = base::read_file(path, 1 << 16);
  // EXPECT is used because ASSERT can only return from a void function. The empty result below is
  // what the caller's own ASSERT stops on.
  EXPECT_TRUE(text) << path << ": " << (text ? "" : text.error().text());
  if (!text) return {};
  return B(text->begin(), text->end());
}

// The units of an Annex B stream, without start codes.
std::vector<Span> splitUnits(Span s) {
  std::vector<std::size_t> starts;
  // Searching for the 3-byte pattern is enough, since a 4-byte code ends in it; in both forms the
  // header is at i + 3.
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  std::vector<Span> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // For 00 00 01 67 AA 00 00 00 01 68 the starts are 3 and 9. The first end is 9 - 3 = 6, the
    // byte before it is zero, so it drops to 5 and the unit is 67 AA. The last unit runs to the
    // end of the data.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    if (k + 1 < starts.size() && s[end - 1] == 0) --end;  // the extra zero of a 4-byte code
    // The spans point into the caller's bytes, so the stream must outlive them; the test below
    // also relies on this to turn a unit's address into an offset.
    units.push_back(s.subspan(starts[k], end - starts[k]));
  }
  return units;
}

TEST(AnnexBRealStream, ParameterSetsKeyframesAndLengthPrefixes) {
  const B stream = readFixture();
  ASSERT_FALSE(stream.empty());
  const auto units = splitUnits(stream);
  // Fatal, because the checks below index the first two units directly.
  ASSERT_GE(units.size(), 5u);

  EXPECT_EQ(toAnnexB(stream), stream);

  const auto ps = parameterSets(stream);
  ASSERT_TRUE(ps);
  // Rebuilt by hand from the first two units behind 4-byte codes, the form parameterSets writes;
  // the header checks below confirm that they are an SPS and a PPS.
  B want{0, 0, 0, 1};
  want.insert(want.end(), units[0].begin(), units[0].end());
  want.insert(want.end(), {0, 0, 0, 1});
  want.insert(want.end(), units[1].begin(), units[1].end());
  EXPECT_EQ(units[0][0], 0x67);
  EXPECT_EQ(units[1][0], 0x68);
  EXPECT_EQ(*ps, want);
  EXPECT_TRUE(std::ranges::equal(Span(stream).first(ps->size()), *ps));  // x264 writes them first

  // The first picture's access unit is a keyframe; the P slices after it are not.
  const auto firstP = std::ranges::find_if(units, [](Span u) { return (u[0] & 0x1F) == 1; });
  // Must hold before firstP is dereferenced to compute the cut.
  ASSERT_NE(firstP, units.end());
  // Stepping back 3 from the header lands on its 00 00 01: a header at offset 900 cuts at 897.
  // With a 4-byte code the extra zero stays at the end of the first part, which does not change
  // the types found there.
  const std::size_t cut = static_cast<std::size_t>(firstP->data() - stream.data()) - 3;
  EXPECT_TRUE(isKeyframe(Span(stream).first(cut)));
  EXPECT_TRUE(hasNALType(Span(stream).first(cut), 5));
  EXPECT_FALSE(isKeyframe(Span(stream).subspan(cut)));
  EXPECT_FALSE(parameterSets(Span(stream).subspan(cut)));

  // The same units with 4-byte length prefixes come back behind 4-byte start codes.
  B prefixed, normalised;
  for (Span u : units) {
    const std::uint32_t n = static_cast<std::uint32_t>(u.size());
    // Writes the length most significant byte first, as toAnnexB reads it: 700 becomes 00 00 02
    // BC.
    prefixed.insert(prefixed.end(),
                    {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    prefixed.insert(prefixed.end(), u.begin(), u.end());
    // Each unit gets a 4-byte code here whatever it had in the fixture, so this can differ from
    // stream where the encoder used 3-byte codes.
    normalised.insert(normalised.end(), {0, 0, 0, 1});
    normalised.insert(normalised.end(), u.begin(), u.end());
  }
  EXPECT_EQ(toAnnexB(prefixed), normalised);
  // The parameter sets must not depend on how the units were framed on input, so the result equals
  // the one taken from the original stream.
  EXPECT_EQ(parameterSets(toAnnexB(prefixed)), ps);
}

}  // namespace
}  // namespace orbivane::video::mf
