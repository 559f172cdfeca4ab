/*
 * Checks how frames are cut into fragments and put together again, and how lost pieces are asked
 * for and sent once more. The helpers build frames with predictable bytes, so a result can be
 * compared byte for byte and its id read back from its content. Wherever time matters the test
 * passes it in, counted from t0, so nothing sleeps. One Output gathers the results of many calls,
 * and the scripted table compares it only after the last step.
 */
#include "p2p/fragment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;

// Frames of three fragments (the last one short), their bytes telling the id.
constexpr std::size_t kFrameSize = 2 * kFragmentSlice + 100;

// Each byte is id * 31 + i * 7 cut to 8 bits. As 31 is odd, ids below 256 differ from the first
// byte on (id 1 starts with 31, id 2 with 62), so a delivered frame can be traced to its id.
base::Bytes frameOf(std::uint32_t id, std::size_t size = kFrameSize) {
  base::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(id * 31 + i * 7);
  return b;
}

base::Bytes fragmentOf(std::uint32_t id, std::size_t index, std::size_t size = kFrameSize) {
  return EncodeFragment(id, frameOf(id, size), index);
}

// Writes the header by hand and checks nothing, so a test can claim a count, an index and a slice
// length that do not fit together.
base::Bytes rawFragment(std::uint32_t id, std::uint16_t index, std::uint16_t count, std::size_t slice) {
  base::Bytes b(kFragmentHeader + slice, 0xAB);
  base::store_be32(b.data(), id);
  base::store_be16(b.data() + 4, index);
  base::store_be16(b.data() + 6, count);
  return b;
}

const base::TimePoint t0{std::chrono::seconds(1000)};

TEST(Fragments, CutAndParseRoundTrip) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kFragmentSlice, kFragmentSlice + 1, kFrameSize}) {
    const base::Bytes frame = frameOf(7, size);
    const std::size_t count = FragmentCount(size);
    base::Bytes joined;
    for (std::size_t i = 0; i < count; ++i) {
      const base::Bytes payload = EncodeFragment(7, frame, i);
      EXPECT_LE(payload.size(), kMaxUDPFrame);
      auto f = ParseFragment(payload);
      ASSERT_TRUE(f) << size << "/" << i << ": " << f.error().text();
      EXPECT_EQ(f->id, 7u);
      EXPECT_EQ(f->index, i);
      EXPECT_EQ(f->count, count);
      joined.insert(joined.end(), f->slice.begin(), f->slice.end());
    }
    EXPECT_EQ(joined, frame) << size;
  }
  EXPECT_EQ(FragmentCount(kMaxFragmentedFrame), kMaxFragments);
  EXPECT_LE(kMaxFragments, 0xFFFFu);
}

// The expected texts show kFragmentSlice to be 1151: one less reads 1150, one more 1152. A slice
// before the last must have exactly that length; the last may be shorter, but not longer, and not
// empty when there are several.
TEST(Fragments, RefusesMalformedHeaders) {
  struct Case {
    std::string name;
    base::Bytes payload;
    std::string err;
  } cases[] = {
      {"short header", base::Bytes(7, 0), "分片头不完整"},
      {"id 0", rawFragment(0, 0, 1, 10), "分片的帧号为 0"},
      {"count 0", rawFragment(1, 0, 0, 10), "分片数超出范围: 0"},
      {"forged count beyond 8 MiB",
       rawFragment(1, 0, static_cast<std::uint16_t>(kMaxFragments + 1), kFragmentSlice),
       "分片数超出范围: " + std::to_string(kMaxFragments + 1)},
      {"index equals count", rawFragment(1, 3, 3, 10), "分片序号 3 不小于分片数 3"},
      {"index beyond count", rawFragment(1, 9, 3, 10), "分片序号 9 不小于分片数 3"},
      {"short middle slice", rawFragment(1, 0, 3, kFragmentSlice - 1), "分片长度不符: 1150"},
      {"oversize last slice", rawFragment(1, 2, 3, kFragmentSlice + 1), "分片长度不符: 1152"},
      {"empty last slice of several", rawFragment(1, 1, 2, 0), "分片长度不符: 0"},
  };
  for (const auto& c : cases) {
    auto f = ParseFragment(c.payload);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().text(), c.err) << c.name;
  }
  EXPECT_TRUE(ParseFragment(rawFragment(1, 0, 1, 0)));  // an empty frame
}

TEST(Fragments, ResendRequestRoundTripAndLimits) {
  const ResendRequest r{.id = 0x01020304, .indices = {0, 5, 0xFFFF}};
  auto back = ParseResend(EncodeResend(r));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  auto whole = ParseResend(EncodeResend(ResendRequest{.id = 9, .indices = {}}));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->indices.empty());
  // The layout is 4 bytes of id, then 2 per index: 3 bytes cut the id short, 5 leave half an
  // index, and one index above kMaxResendIndices is refused while exactly that many pass.
  EXPECT_FALSE(ParseResend(base::Bytes(3, 0)));
  EXPECT_FALSE(ParseResend(base::Bytes(5, 0)));
  EXPECT_FALSE(ParseResend(base::Bytes(4 + 2 * (kMaxResendIndices + 1), 0)));
  EXPECT_TRUE(ParseResend(base::Bytes(4 + 2 * kMaxResendIndices, 0)));
}

constexpr std::size_t kSent = 0xFFFF'FFFF;

// One scripted arrival order per case: what comes out, what is asked for again, what
// is counted as lost.
TEST(Reassembler, Table) {
  // One call at t0 + ms. An index of kSent means NoteSent with this id; real indices are 16 bits
  // wide, so none can equal it.
  struct Step {
    int ms;
    std::uint32_t id;  // 0: Poll
    std::size_t index;
  };
  // A request without indices asks for the whole frame. In the repaired case, fragment 2 of frame
  // 1 arrives without fragment 1, so {1, {1}} is asked for; frame 2 is complete at 1 ms but held
  // back, and the repair at 30 ms lets both out as 1, 2.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::uint32_t> delivered;
    std::size_t lost;
    std::vector<ResendRequest> resend;
  } cases[] = {
      {"in order", {{0, 1, 0}, {1, 1, 1}, {2, 1, 2}, {3, 2, 0}, {3, 2, 1}, {3, 2, 2}}, {1, 2}, 0, {}},
      {"fragments out of order inside a frame", {{0, 1, 2}, {1, 1, 0}, {2, 1, 1}}, {1}, 0, {{1, {0, 1}}}},
      {"a later frame waits for an earlier one that is repaired",
       {{0, 1, 0}, {0, 1, 2}, {1, 2, 0}, {1, 2, 1}, {1, 2, 2}, {30, 1, 1}},
       {1, 2},
       0,
       {{1, {1}}}},
      {"a lost fragment: given up by the clock, the later frame comes out",
       {{0, 1, 0}, {0, 1, 2}, {1, 2, 0}, {1, 2, 1}, {1, 2, 2}, {249, 0, 0}, {250, 0, 0}},
       {2},
       1,
       {{1, {1}}, {1, {1}}}},
      {"the tail of the last frame is asked for by the clock",
       {{0, 1, 0}, {10, 0, 0}, {45, 0, 0}, {50, 1, 1}, {50, 1, 2}},
       {1},
       0,
       {{1, {1, 2}}}},
      {"asked again when the first request went unanswered",
       {{0, 1, 0}, {0, 1, 2}, {20, 0, 0}, {41, 0, 0}},
       {},
       0,
       {{1, {1}}, {1, {1}}}},
      {"frames lost whole at the end of a burst are asked for on the sender's word",
       {{0, 1, 0},
        {0, 1, 1},
        {0, 1, 2},
        {20, 3, kSent},
        {21, 2, 0},
        {21, 2, 1},
        {21, 2, 2},
        {22, 3, 0},
        {22, 3, 1},
        {22, 3, 2},
        {30, 3, kSent}},
       {1, 2, 3},
       0,
       {{2, {}}, {3, {}}}},
      {"a duplicate changes nothing",
       {{0, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 1, 1}, {0, 1, 2}, {0, 1, 2}},
       {1},
       0,
       {}},
      {"a whole frame missing is asked for whole",
       {{0, 1, 0}, {0, 1, 1}, {0, 1, 2}, {5, 3, 0}, {5, 3, 1}, {5, 3, 2}, {20, 2, 0}, {20, 2, 1}, {20, 2, 2}},
       {1, 2, 3},
       0,
       {{2, {}}}},
      {"a frame that completes after a later one came out is dropped",
       {{0, 1, 0}, {1, 2, 0}, {1, 2, 1}, {1, 2, 2}, {260, 0, 0}, {270, 1, 1}, {270, 1, 2}},
       {2},
       1,
       {{1, {1, 2}}}},
      {"an id far ahead pushes the oldest out",
       {{0, 1, 0}, {1, 2, 0}, {1, 2, 1}, {1, 2, 2}, {2, 1 + kMaxFramesInFlight + 1, 0}},
       {2},
       1,
       {}},
  };
  for (const auto& c : cases) {
    Reassembler r;
    Reassembler::Output out;
    for (const auto& s : c.steps) {
      const base::TimePoint at = t0 + std::chrono::milliseconds(s.ms);
      if (s.id == 0) {
        r.Poll(at, out);
      } else if (s.index == kSent) {
        r.NoteSent(s.id, at, out);
      } else {
        // Duplicates and fragments of a frame already given up must also be taken without an
        // error.
        auto added = r.Add(fragmentOf(s.id, s.index), at, out);
        ASSERT_TRUE(added) << c.name << ": " << added.error().text();
      }
    }
    // The output holds bytes alone, so each id is found by comparing with frameOf; the table
    // delivers none above 3.
    std::vector<std::uint32_t> ids;
    for (const auto& f : out.frames) {
      bool known = false;
      for (std::uint32_t id = 1; id < 40 && !known; ++id) {
        if (f == frameOf(id)) {
          ids.push_back(id);
          known = true;
        }
      }
      EXPECT_TRUE(known) << c.name << ": a frame that was never sent";
    }
    EXPECT_EQ(ids, c.delivered) << c.name;
    EXPECT_EQ(out.lost, c.lost) << c.name;
    if (c.name == "an id far ahead pushes the oldest out") {
      // Frame 1 went (whole frame 2 came out behind it); every id up to the far one is
      // asked for whole.
      ASSERT_EQ(out.resend.size(), 1 + kMaxFramesInFlight - 1) << c.name;
      // The count is one request for the missing rest of frame 1, plus one for each id from 3 to
      // kMaxFramesInFlight + 1. The far id, one higher, has arrived in part, so the last request
      // names the id just below it.
      EXPECT_EQ(out.resend.back(), (ResendRequest{static_cast<std::uint32_t>(kMaxFramesInFlight + 1), {}}));
      continue;
    }
    EXPECT_EQ(out.resend, c.resend) << c.name;
  }
}

TEST(Reassembler, RefusesContradictionsAndBoundsMemory) {
  Reassembler r;
  Reassembler::Output out;
  ASSERT_TRUE(r.Add(fragmentOf(1, 0), t0, out));
  // The same frame with another count: refused, and the frame still completes.
  auto other = r.Add(EncodeFragment(1, frameOf(1, 5 * kFragmentSlice), 3), t0, out);
  // Five slices make a count of 5 against the 3 noted before. The refusal must leave the stored
  // fragment alone, since the next two adds complete the frame.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "分片数 5 与同一帧先前的 3 不符");
  ASSERT_TRUE(r.Add(fragmentOf(1, 1), t0, out));
  ASSERT_TRUE(r.Add(fragmentOf(1, 2), t0, out));
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], frameOf(1));

  // Frames that claim the largest count and never complete: the receiver holds at most
  // kMaxFramesInFlight of them and kMaxBufferedBytes, however many come.
  const auto big = static_cast<std::uint16_t>(kMaxFragments);
  for (std::uint32_t id = 2; id < 200; ++id) {
    for (std::uint16_t i = 0; i < 40; ++i) {
      auto added = r.Add(rawFragment(id, i, big, kFragmentSlice), t0 + std::chrono::milliseconds(id), out);
      ASSERT_TRUE(added) << added.error().text();
      ASSERT_LE(r.inFlight(), kMaxFramesInFlight);
      ASSERT_LE(r.buffered(), kMaxBufferedBytes);
    }
  }
  EXPECT_GT(r.lostTotal(), 150u);
  // Nearly full frames: the byte bound pushes the oldest out.
  Reassembler full;
  // Every add carries t0, so no time passes that could drop a frame. Leaving out the last fragment
  // keeps each one incomplete, and at least two of the four must make room.
  for (std::uint32_t id = 1; id <= 4; ++id) {
    for (std::uint16_t i = 0; i + 1 < big; ++i) {
      ASSERT_TRUE(full.Add(rawFragment(id, i, big, kFragmentSlice), t0, out));
      ASSERT_LE(full.buffered(), kMaxBufferedBytes);
    }
  }
  EXPECT_GE(full.lostTotal(), 2u);
}

TEST(SentFrames, ResendsWhatIsAskedWhileRemembered) {
  SentFrames s;
  const auto frame = std::make_shared<const base::Bytes>(frameOf(4));
  s.Remember(4, frame, t0);
  s.Sent(4, t0);
  // The index out of range is skipped without spoiling the request: index 2 is still answered.
  auto one = s.Resend({4, {2, 9}}, t0 + 10ms);  // 9 is out of range
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], fragmentOf(4, 2));
  EXPECT_EQ(s.Resend({4, {}}, t0 + 10ms).size(), 3u);
  EXPECT_TRUE(s.Resend({5, {}}, t0 + 10ms).empty());
  EXPECT_TRUE(s.Resend({4, {}}, t0 + kSentKeep + 1ms).empty());  // forgotten in time

  // The request below comes at the very moment of Remember, so only Forget can explain the empty
  // answer.
  s.Remember(6, frame, t0 + 1s);
  s.Forget(6);
  EXPECT_TRUE(s.Resend({6, {}}, t0 + 1s).empty());
}

// The keeping time counts from the last fragment: a frame whose sending took longer than
// kSentKeep can still be mended after it.
TEST(SentFrames, KeepsAFrameFromTheEndOfItsSending) {
  SentFrames s;
  const auto frame = std::make_shared<const base::Bytes>(frameOf(7));
  s.Remember(7, frame, t0);
  // Without Sent the keeping time does not run, so even now all three fragments are there. Sent
  // starts the count: 1 ms before end + kSentKeep the frame still answers, 1 ms after it is gone.
  const auto end = t0 + 3 * kSentKeep;
  EXPECT_EQ(s.Resend({7, {}}, end).size(), 3u) << "still going out";
  s.Sent(7, end);
  EXPECT_EQ(s.Resend({7, {1}}, end + kSentKeep - 1ms).size(), 1u);
  EXPECT_TRUE(s.Resend({7, {}}, end + kSentKeep + 1ms).empty());
}

}  // namespace
}  // namespace orbivane::p2p
