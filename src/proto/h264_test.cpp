/*
 * Checks H.264 frames three ways: exact bytes from the encoder, round trips through both
 * directions, and malformed frames built by hand. The decoded spans point into the frame, so each
 * test keeps the frame in a named variable while it reads them. The error table also fixes which
 * check wins when a frame has several defects.
 */
#include "proto/h264.hpp"

#include "proto/test_util.hpp"

#include <gtest/gtest.h>

namespace orbivane::proto {
namespace {

using testing::Cat;
using testing::ErrorText;
using testing::Header;

TEST(EncodeH264, Layout) {
  const base::Bytes au = {0, 0, 1, 0x65}, sps = {0, 0, 1, 0x67, 0x42};
  // Flags come out as 3, key and parameter sets together. The 5-byte section precedes the 4-byte
  // one, each behind its own length.
  EXPECT_EQ(EncodeH264(au, sps, 0x0780, 0x0438, 0x01020304, true),
            (base::Bytes{'R', 'D', 1, 7, 4, 3, 2, 1,    0x80, 0x07, 0x38, 0x04, 3, 0, 0, 0,  //
                         5,   0,   0, 0, 0, 0, 1, 0x67, 0x42,                                //
                         4,   0,   0, 0, 0, 0, 1, 0x65}));
  // Without parameter sets there is no zero length in their place; the access unit's length sits
  // directly at offset 16.
  EXPECT_EQ(EncodeH264(au, {}, 16, 8, 9, false),
            (base::Bytes{'R', 'D', 1, 7, 9, 0, 0, 0, 16, 0, 8, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 1, 0x65}));
}

TEST(DecodeH264, RoundTrips) {
  const base::Bytes au = {0, 0, 0, 1, 0x41, 0x9A}, sps = {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68};
  // The last two rows show that the flags are independent: a key picture without parameter sets,
  // and parameter sets on a picture that is not key.
  struct Case {
    base::Bytes sps, au;
    int w, h;
    std::uint32_t seq;
    bool key;
  } cases[] = {
      {sps, au, 1920, 1080, 0, true},
      {{}, au, kMaxDimension, kMaxDimension, 0xFFFFFFFF, false},
      {{}, {}, 2, 2, 5, true},  // empty access unit
      {sps, {}, 2, 2, 5, false},
  };
  for (const auto& c : cases) {
    const base::Bytes frame = EncodeH264(c.au, c.sps, c.w, c.h, c.seq, c.key);
    auto d = DecodeH264(frame);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Seq, c.seq);
    EXPECT_EQ(d->W, c.w);
    EXPECT_EQ(d->H, c.h);
    EXPECT_EQ(d->Key, c.key);
    EXPECT_EQ(base::Bytes(d->SeqHeader.begin(), d->SeqHeader.end()), c.sps);
    EXPECT_EQ(base::Bytes(d->AU.begin(), d->AU.end()), c.au);
    // Views into the frame, not copies.
    if (!c.au.empty()) {
      // The access unit is the last section, so its view begins its own length before the end of
      // the frame.
      EXPECT_EQ(d->AU.data(), frame.data() + frame.size() - c.au.size());
    }
  }
}

TEST(DecodeH264, IgnoresBytesAfterTheAccessUnit) {
  const base::Bytes frame = Cat(EncodeH264(base::Bytes{7}, {}, 1, 1, 0, false), {0xEE});
  auto d = DecodeH264(frame);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(base::Bytes(d->AU.begin(), d->AU.end()), base::Bytes{7});
}

// Builds a frame with arbitrary flags and payload, bypassing the encoder, which sets the flag and
// lengths consistently and so cannot produce these errors.
base::Bytes h264(std::uint16_t flags, std::initializer_list<std::uint8_t> payload, std::uint8_t version = 1,
                 std::uint8_t type = TypeH264) {
  base::Bytes b = Header(type, version);
  base::store_le16(&b[12], flags);
  return Cat(b, payload);
}

TEST(DecodeH264, ErrorsInCheckOrder) {
  // Rows with two defects fix the order: wrong magic is reported before version 2, and version 2
  // before the wrong type. In the row ending 9, 0, 0, 0 the parameter set takes one byte, which
  // leaves three for a 4-byte length.
  struct Case {
    base::Bytes frame;
    std::string err;
  } cases[] = {
      {base::Bytes(15, 0), "H.264 帧长度不足"},
      {Header(TypeH264, 2, 'X'), "H.264 帧头标识不匹配"},
      {h264(0, {}, 2, TypeFullFrame), "协议版本不支持: 2"},
      {h264(0, {}, 1, TypeFullFrame), "不是 H.264 帧: type=1"},
      {h264(2, {1, 0, 0}), "H.264 参数集长度字段被截断"},
      {h264(2, {2, 0, 0, 0, 9}), "H.264 参数集长度与声明不符"},
      {h264(2, {0xFF, 0xFF, 0xFF, 0xFF}), "H.264 参数集长度与声明不符"},
      {h264(2, {1, 0, 0, 0, 9, 0, 0, 0}), "H.264 数据长度字段被截断"},
      {h264(0, {0, 0, 0}), "H.264 数据长度字段被截断"},
      {h264(1, {2, 0, 0, 0, 9}), "H.264 数据长度与声明不符"},
      {h264(3, {1, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF, 1}), "H.264 数据长度与声明不符"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(DecodeH264(c.frame)), c.err) << c.frame.size();
}

}  // namespace
}  // namespace orbivane::proto
