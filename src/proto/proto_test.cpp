/*
 * Pins the wire format of the frames down to single bytes, for picture, input, JSON and control
 * frames alike. Encoder output is compared with bytes or JSON text written out by hand, and
 * decoders get either encoder output or frames damaged on purpose with Header and Cat. The error
 * tables give the exact message for a bad frame, and some frames break two rules at once, so the
 * order of the checks is fixed as well. Results are asserted before they are dereferenced, so a
 * failure ends the test with its message.
 */
#include "proto/proto.hpp"

#include "proto/file.hpp"
#include "proto/privacy.hpp"
#include "proto/record.hpp"
#include "proto/test_util.hpp"

#include <gtest/gtest.h>

namespace orbivane::proto {
namespace {

using testing::BodyText;
using testing::Cat;
using testing::ErrorText;
using testing::Header;
using testing::Text;

// The 15-byte case has the right magic and type and still gives nothing, so length alone can
// refuse a frame. Version 2 and the unused type 4 pass through: the caller has to judge both.
TEST(FrameType, NeedsSixteenBytesAndTheMagicButNotTheVersion) {
  struct Case {
    base::Bytes frame;
    std::optional<std::uint8_t> type;
  } cases[] = {
      {{}, std::nullopt},
      {{'R', 'D', 1, TypeCaps, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {Header(TypeCaps, 1, 'R', 'E'), std::nullopt},
      {Header(TypeCaps, 1, 'r', 'D'), std::nullopt},
      {Header(TypeCaps), TypeCaps},
      {Header(TypeVDisplay, 2), TypeVDisplay},
      {Header(4), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameType(c.frame), c.type) << c.frame.size();
}

// Width and height have different high and low bytes, so a swapped byte order or swapped fields
// would show.
TEST(EncodeFrame, FullFrameLayout) {
  codec::Frame f;
  f.W = 0x0302;
  f.H = 0x0504;
  f.Full = true;
  f.JPEG = {0xFF, 0xD8, 0xFF, 0xD9};
  // All numbers are little-endian: bytes 4 to 7 hold the sequence number, 8 and 9 the width
  // (0x0302 becomes 02 03), 10 and 11 the height. Bytes 12 to 15 stay zero in a full frame, and
  // the payload is a 32-bit length, here 4, followed by the JPEG.
  const base::Bytes want = {'R', 'D', 1, 1, 0x44, 0x33, 0x22, 0x11, 0x02, 0x03, 0x04, 0x05,
                            0,   0,   0, 0, 4,    0,    0,    0,    0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(EncodeFrame(f, 0x11223344), want);
}

TEST(EncodeFrame, TileFrameLayout) {
  codec::Frame f;
  f.W = 128;
  f.H = 64;
  // Tiles are X, Y, W, H and JPEG. The second has a different value in each number field, which
  // pins their order, and no data at all.
  f.Tiles = {{64, 0, 64, 64, {0xAA, 0xBB}}, {0, 0x0102, 0x0304, 1, {}}};
  // Bytes 12 and 13 carry the tile count. Each tile is a 12-byte head, four 16-bit fields and a
  // 32-bit data length, with its data directly behind it, so the next head may start at any
  // offset.
  const base::Bytes want = {'R', 'D', 1, 2, 7, 0, 0, 0, 128, 0, 64, 0, 2, 0, 0, 0,
                            // first tile
                            64, 0, 0, 0, 64, 0, 64, 0, 2, 0, 0, 0, 0xAA, 0xBB,
                            // second tile, empty JPEG
                            0, 0, 0x02, 0x01, 0x04, 0x03, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(EncodeFrame(f, 7), want);
}

TEST(EncodeFrame, RoundTripsUpToTheLargestSixteenBitSizes) {
  codec::Frame full;
  full.W = kMaxDimension;
  full.H = kMaxDimension;
  full.Full = true;
  full.JPEG = {1, 2, 3};

  codec::Frame tiles;
  tiles.W = kMaxDimension;
  tiles.H = 1;
  // The second tile has all four fields at the 16-bit limit; they must come back as they were, not
  // clipped to the picture size.
  tiles.Tiles = {{0, 0, 64, 64, {9}}, {kMaxDimension, kMaxDimension, kMaxDimension, kMaxDimension, {8, 7}}};

  codec::Frame none;  // a tile frame without tiles: nothing changed
  none.W = 640;
  none.H = 480;

  for (const codec::Frame& f : {full, tiles, none}) {
    // The sequence number uses its full 32 bits, with both 0 and the largest value being ordinary
    // numbers.
    for (std::uint32_t seq : {0u, 1u, 0xFFFFFFFFu}) {
      auto d = DecodeFrame(EncodeFrame(f, seq));
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->Seq, seq);
      EXPECT_EQ(d->Frame.W, f.W);
      EXPECT_EQ(d->Frame.H, f.H);
      EXPECT_EQ(d->Frame.Full, f.Full);
      EXPECT_EQ(d->Frame.JPEG, f.JPEG);
      // Stops here on a different count, because the loop below indexes both lists by the same i.
      ASSERT_EQ(d->Frame.Tiles.size(), f.Tiles.size());
      for (std::size_t i = 0; i < f.Tiles.size(); ++i) {
        const codec::Tile &a = d->Frame.Tiles[i], &b = f.Tiles[i];
        EXPECT_EQ(std::tie(a.X, a.Y, a.W, a.H, a.JPEG), std::tie(b.X, b.Y, b.W, b.H, b.JPEG)) << i;
      }
    }
  }
}

TEST(DecodeFrame, IgnoresBytesAfterTheLastPicturePart) {
  codec::Frame f;
  f.Full = true;
  f.JPEG = {5, 6};
  // The declared length of 2 decides where the JPEG ends, so the two extra bytes must not be taken
  // into it.
  auto full = DecodeFrame(Cat(EncodeFrame(f, 1), {0xEE, 0xEE}));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->Frame.JPEG, (base::Bytes{5, 6}));

  // Full selects the layout: once it is false the same frame is encoded as tiles.
  f.Full = false;
  f.JPEG.clear();
  f.Tiles = {{0, 0, 64, 64, {1}}};
  auto tiles = DecodeFrame(Cat(EncodeFrame(f, 1), {0xEE}));
  ASSERT_TRUE(tiles) << tiles.error().text();
  ASSERT_EQ(tiles->Frame.Tiles.size(), 1u);
  EXPECT_EQ(tiles->Frame.Tiles[0].JPEG, (base::Bytes{1}));
}

// A tile frame of `count` tiles followed by the given record bytes.
base::Bytes tileFrame(std::uint16_t count, std::initializer_list<std::uint8_t> records) {
  base::Bytes b = Header(TypeTileFrame);
  // Overwrites the count at bytes 12 and 13 without regard to the records, so that a test can
  // declare more tiles than it supplies.
  base::store_le16(&b[12], count);
  return Cat(b, records);
}

// The order is length, magic, version, type, then payload. A frame with a wrong magic and version
// 2 reports the magic, and an H264 frame with version 2 reports the version. Declared lengths of
// 2^32-1 must end in the ordinary truncation errors, which would fail if adding the length to an
// offset wrapped around.
TEST(DecodeFrame, ErrorsInCheckOrder) {
  // One complete record of 13 bytes: a 12-byte head declaring one byte of data, then that byte.
  // Used with a count of 2, it leaves the second head missing.
  const std::initializer_list<std::uint8_t> tile = {0, 0, 0, 0, 64, 0, 64, 0, 1, 0, 0, 0, 0xAB};
  struct Case {
    const char* name;
    base::Bytes frame;
    std::string err;
  } cases[] = {
      {"empty", {}, "帧长度不足"},
      {"15 bytes", base::Bytes(15, 0), "帧长度不足"},
      {"magic before version", Header(TypeFullFrame, 2, 'X'), "帧头标识不匹配"},
      {"version 0", Header(TypeFullFrame, 0), "协议版本不支持: 0"},
      {"version 2 before type", Header(TypeH264, 2), "协议版本不支持: 2"},
      {"full without length", Cat(Header(TypeFullFrame), {4, 0, 0}), "整帧数据被截断"},
      {"full length one over", Cat(Header(TypeFullFrame), {3, 0, 0, 0, 1, 2}), "JPEG 数据长度与声明不符"},
      {"full length 2^32-1", Cat(Header(TypeFullFrame), {0xFF, 0xFF, 0xFF, 0xFF, 1}),
       "JPEG 数据长度与声明不符"},
      {"tile head short", tileFrame(1, {0, 0, 0, 0, 64, 0, 64, 0, 0, 0, 0}), "脏块头被截断"},
      {"second tile missing", tileFrame(2, tile), "脏块头被截断"},
      {"65535 tiles declared", tileFrame(0xFFFF, {}), "脏块头被截断"},
      {"tile data one over", tileFrame(1, {0, 0, 0, 0, 64, 0, 64, 0, 2, 0, 0, 0, 0xAB}), "脏块数据被截断"},
      {"tile length 2^32-1", tileFrame(1, {0, 0, 0, 0, 64, 0, 64, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
       "脏块数据被截断"},
      {"h264", Header(TypeH264), "不是画面帧: type=7"},
      {"unused type", Header(4), "不是画面帧: type=4"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(DecodeFrame(c.frame)), c.err) << c.name;
}

TEST(DecodeFrame, TileCountZeroIsATileFrameWithoutTiles) {
  // Matches what EncodeFrame writes when nothing changed, so an empty payload is a valid picture
  // frame here and not a truncated one.
  auto d = DecodeFrame(tileFrame(0, {}));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(d->Frame.Full);
  EXPECT_TRUE(d->Frame.Tiles.empty());
}

// The fields that a kind does not send are set to non-zero values, so one that leaks into the
// payload changes the bytes. A wheel delta of -120 is 0xFF88 in 16 bits, written 88 FF ahead of
// the coordinates. The unknown kind 9 yields a bare header.
TEST(EncodeInput, WritesOnlyTheFieldsOfTheKind) {
  struct Case {
    InputEvent in;
    base::Bytes payload;  // after the header, whose byte 14 holds the kind
  } cases[] = {
      {{InputMouseMove, -2, 0x01020304, 9, true, 5, 6}, {0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}},
      {{InputMouseButton, 10, -1, 3, true, 5, 6}, {3, 1, 10, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{InputWheel, 1, 2, 9, true, -120, 6}, {0x88, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0}},
      {{InputKey, 1, 2, 9, true, 5, 0x0D5B}, {0x5B, 0x0D, 1}},
      {{9, 1, 2, 3, true, 5, 6}, {}},
  };
  for (const auto& c : cases) {
    // The kind sits in the header at byte 14, so it is patched in before the payload is appended.
    base::Bytes want = Header(TypeInput);
    want[14] = c.in.Kind;
    want.insert(want.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(EncodeInput(c.in), want) << int{c.in.Kind};
  }
  // The sizes receivers rely on.
  EXPECT_EQ(EncodeInput(InputKey, 0, 0, 0, false, 0, 0).size(), 19u);
  // A move is 16 header bytes plus two 32-bit coordinates. Button and wheel events put two more
  // bytes in front of those, and a key event has just three payload bytes.
  EXPECT_EQ(EncodeInput(InputMouseMove, 0, 0, 0, false, 0, 0).size(), 24u);
  EXPECT_EQ(EncodeInput(InputMouseButton, 0, 0, 0, false, 0, 0).size(), 26u);
  EXPECT_EQ(EncodeInput(InputWheel, 0, 0, 0, false, 0, 0).size(), 26u);
}

TEST(DecodeInput, RoundTripsEveryKind) {
  // Fields that a kind does not send are zero here, since the decoder cannot recover them and the
  // whole event is compared. The smallest int is written as a subtraction because 2147483648 does
  // not fit an int literal.
  const InputEvent cases[] = {
      {InputMouseMove, -2147483647 - 1, 2147483647, 0, false, 0, 0},
      {InputMouseButton, -5, 7, 2, true, 0, 0},
      {InputMouseButton, 5, 7, 1, false, 0, 0},
      {InputWheel, 100, 200, 0, false, -32768, 0},
      {InputKey, 0, 0, 0, true, 0, 0xFFFF},
  };
  for (const auto& e : cases) {
    auto d = DecodeInput(EncodeInput(e));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, e) << int{e.Kind};
  }
}

TEST(DecodeInput, AnyNonZeroByteIsDownAndVersionAndTypeAreNotChecked) {
  // Type and version are both wrong for an input frame. The payload is key code 0x0041, low byte
  // first, then 0x80 as the down byte, which shows that values other than 1 count as pressed.
  base::Bytes b = Cat(Header(TypeCaps, 7), {0x41, 0, 0x80});
  b[14] = InputKey;
  auto d = DecodeInput(b);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->VK, 0x41);
  EXPECT_TRUE(d->Down);
}

base::Bytes inputFrame(std::uint8_t kind, std::size_t payload, std::uint8_t m0 = kMagic0) {
  base::Bytes b = Header(TypeInput, kVersion, m0);
  b[14] = kind;
  // A string is used because the number of zero bytes is known only at run time; being built with
  // a count, it keeps its NUL characters.
  return Cat(b, std::string(payload, '\0'));
}

// Sixteen bytes are already too short, while the 17-byte frame of kind 0 gets as far as the kind
// check. The truncation cases are one byte short of what their kind needs: 7 of 8, 9 of 10 and 2
// of 3.
TEST(DecodeInput, ErrorsInCheckOrder) {
  struct Case {
    base::Bytes frame;
    std::string err;
  } cases[] = {
      {inputFrame(InputKey, 0), "输入帧长度不足"},
      {inputFrame(InputKey, 3, 'X'), "输入帧头不匹配"},
      {inputFrame(InputMouseMove, 7), "鼠标移动数据被截断"},
      {inputFrame(InputMouseButton, 9), "鼠标按键数据被截断"},
      {inputFrame(InputWheel, 9), "滚轮数据被截断"},
      {inputFrame(InputKey, 2), "按键数据被截断"},
      {inputFrame(9, 10), "未知输入类型: 9"},
      {inputFrame(0, 1), "未知输入类型: 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(DecodeInput(c.frame)), c.err) << c.frame.size();
}

// False flags are written out, unlike the fragment member. The two flag patterns, true/false/true
// and false/true/false, would expose p2p swapped with either neighbour.
TEST(EncodeCaps, JsonMembersInOrder) {
  const base::Bytes b = EncodeCaps(CodecH264, 1920, 1080, 30, true, false, true);
  EXPECT_EQ(base::Bytes(b.begin(), b.begin() + 16), Header(TypeCaps));
  EXPECT_EQ(
      BodyText(b),
      R"({"codec":"h264","width":1920,"height":1080,"fps":30,"hardware":true,"p2p":false,"relay":true})");

  const Caps c{"jpeg", 800, 600, 15, false, true, false};
  auto d = DecodeCaps(EncodeCaps(c));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, c);
}

// The fragment member is written only when set, last; a Caps without it reads as false.
TEST(EncodeCaps, FragMemberOnlyWhenSet) {
  Caps c{"h264", 1280, 720, 30, true, true, true};
  c.Frag = true;
  const base::Bytes b = EncodeCaps(c);
  EXPECT_EQ(
      BodyText(b),
      R"({"codec":"h264","width":1280,"height":720,"fps":30,"hardware":true,"p2p":true,"relay":true,"frag":true})");
  auto d = DecodeCaps(b);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->Frag);
  auto without = DecodeCaps(EncodeCaps(CodecH264, 1280, 720, 30, true, true, true));
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_FALSE(without->Frag);
  // Searches the whole text, so the member may not appear even as false.
  EXPECT_EQ(BodyText(EncodeCaps(CodecH264, 1, 1, 1, true, true, true)).find("frag"), std::string::npos);
}

TEST(DecodeCaps, IgnoresUnknownMembersAndLeavesMissingOnesZero) {
  // Members may come in any order, and version 9 in the header does not matter to this decoder.
  auto d = DecodeCaps(Cat(Header(TypeCaps, 9), R"({"fps":60,"codec":"jpeg","extra":[1,2]})"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, (Caps{"jpeg", 0, 0, 60, false, false, false}));
}

// Length comes first, then magic and type under one message, then the JSON, then the codec. An
// empty object is valid JSON and gets as far as the codec check, where the empty name is refused.
// Codec names are quoted and escaped in the message.
TEST(DecodeCaps, ErrorsInCheckOrder) {
  struct Case {
    base::Bytes frame;
    std::string err;
  } cases[] = {
      {base::Bytes(15, 0), "能力帧长度不足"},
      {Cat(Header(TypeCaps, 1, 'X'), "{}"), "不是能力帧"},
      {Cat(Header(TypeMonitors), "{}"), "不是能力帧"},
      {Header(TypeCaps), "能力帧解析失败: unexpected end of JSON input"},
      {Cat(Header(TypeCaps), R"({"width":"wide"})"),
       "能力帧解析失败: json: cannot unmarshal string into field width of type int32"},
      {Cat(Header(TypeCaps), R"({"codec":"vp8"})"), R"(未知编码 "vp8")"},
      {Cat(Header(TypeCaps), R"({"codec":"a\"b"})"), R"(未知编码 "a\"b")"},
      {Cat(Header(TypeCaps), "{}"), R"(未知编码 "")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(DecodeCaps(c.frame)), c.err) << Text(c.frame);
}

TEST(DecodeCaps, JsonErrorIsTheCause) {
  auto d = DecodeCaps(Cat(Header(TypeCaps), "{"));
  ASSERT_FALSE(d);
  ASSERT_NE(d.error().cause(), nullptr);
  EXPECT_EQ(d.error().text(), "能力帧解析失败: " + d.error().cause()->text());
  // Malformed JSON attaches no Caps to the error, so a caller can tell this failure from an
  // unknown codec.
  EXPECT_EQ(base::find<Caps>(d.error()), nullptr);
}

// A receiver that does not know the codec can still read the size and flags from the error, which
// carries the decoded Caps as a value.
TEST(DecodeCaps, UnknownCodecStillCarriesTheValues) {
  auto d = DecodeCaps(EncodeCaps("vp8", 1280, 720, 25, true, true, false));
  ASSERT_FALSE(d);
  const Caps* c = base::find<Caps>(d.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, (Caps{"vp8", 1280, 720, 25, true, true, false}));
}

TEST(Keepalive, LayoutAndSeq) {
  const base::Bytes b = EncodeKeepalive(0x0A0B0C0D);
  // The sequence number sits at bytes 4 to 7, the same place as in picture frames.
  EXPECT_EQ(b, (base::Bytes{'R', 'D', 1, 5, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(KeepaliveSeq(b), 0x0A0B0C0Du);
  EXPECT_EQ(KeepaliveSeq(EncodeKeepalive(0)), 0u);
  // A keyframe request has the right magic and length but another type, so no number is read from
  // it.
  EXPECT_EQ(KeepaliveSeq(EncodeKeyframeRequest()), std::nullopt);
  EXPECT_EQ(KeepaliveSeq(std::span(b).first(15)), std::nullopt);
}

TEST(KeyframeRequest, Layout) {
  EXPECT_EQ(EncodeKeyframeRequest(), (base::Bytes{'R', 'D', 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(P2PSignal, CarriesTheBytesUnchanged) {
  const base::Bytes sig = {0, 1, 2, 0xFF, 'x'};
  const base::Bytes b = EncodeP2PSignal(sig);
  EXPECT_EQ(b, Cat(Header(TypeP2PSignal), {0, 1, 2, 0xFF, 'x'}));
  auto p = P2PSignalPayload(b);
  ASSERT_TRUE(p);
  // Copied into Bytes so that it can be compared with the original signal.
  EXPECT_EQ(base::Bytes(p->begin(), p->end()), sig);

  // An empty signal gives a value that is empty. No value at all means another type or a frame
  // shorter than its header.
  auto empty = P2PSignalPayload(EncodeP2PSignal({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(P2PSignalPayload(EncodeKeepalive(1)), std::nullopt);
  EXPECT_EQ(P2PSignalPayload(std::span(b).first(15)), std::nullopt);
}

TEST(JsonFrame, WritesHeaderThenCompactEscapedJson) {
  const base::Bytes b = encodeJSONFrame(TypeFileMeta, FileMeta{3, "<a&b>.txt", 10, "up", ""});
  EXPECT_EQ(b,
            Cat(Header(TypeFileMeta), R"({"id":3,"name":"\u003ca\u0026b\u003e.txt","size":10,"dir":"up"})"));
  FileMeta m;
  ASSERT_TRUE(decodeJSONFrame(b, TypeFileMeta, m));
  EXPECT_EQ(m.Name, "<a&b>.txt");
}

TEST(JsonFrame, DecodeErrors) {
  // Takes the parser's own message at run time, so the table checks that it is passed on without a
  // prefix and does not depend on its wording.
  const std::string jsonErr = base::json::parse("{\"on\":").error().text();
  struct Case {
    base::Bytes frame;
    std::uint8_t want;
    std::string err;
  } cases[] = {
      {base::Bytes(15, 0), TypePrivacy, "帧长度不足"},
      {Cat(Header(TypePrivacy, 1, 'X'), "{}"), TypePrivacy, "帧类型不匹配"},
      {encodeJSONFrame(TypeRecord, RecordState{true, "a"}), TypePrivacy, "帧类型不匹配"},
      {Cat(Header(TypePrivacy, 3), "{\"on\":"), TypePrivacy, jsonErr},
      {Cat(Header(TypePrivacy), "{\"on\":1}"), TypePrivacy,
       "json: cannot unmarshal number into field on of type bool"},
      {Cat(Header(TypePrivacy, 3), "{\"on\":true}"), TypePrivacy, ""},
  };
  // The last case expects an empty text, which is how ErrorText reports success: version 3 is
  // accepted.
  for (const auto& c : cases) {
    PrivacyState s;
    EXPECT_EQ(ErrorText(decodeJSONFrame(c.frame, c.want, s)), c.err) << Text(c.frame);
  }
}

}  // namespace
}  // namespace orbivane::proto
