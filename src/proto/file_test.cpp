/*
 * Checks the byte layout of data chunks and the exact JSON text of the meta, end and ack frames.
 * Each JSON case is encoded, compared byte for byte and decoded into a fresh struct, so member
 * order and omission rules are pinned along with the values.
 */
#include "proto/file.hpp"

#include "proto/test_util.hpp"

#include <gtest/gtest.h>

namespace orbivane::proto {
namespace {

using testing::Cat;
using testing::Header;

TEST(FileData, LayoutAndReadInPlace) {
  const base::Bytes data = {1, 2, 3};
  const base::Bytes b = EncodeFileData(0x01020304, data);
  // The id 0x01020304 is stored low byte first, as 4 3 2 1, and the data follows directly.
  EXPECT_EQ(b, Cat(Header(TypeFileData), {4, 3, 2, 1, 1, 2, 3}));
  auto r = ReadFileData(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, 0x01020304u);
  EXPECT_EQ(base::Bytes(r->Data.begin(), r->Data.end()), data);
  // The view has to start at byte 20 of the frame itself, which shows that nothing was copied.
  EXPECT_EQ(r->Data.data(), b.data() + 20);

  // The encoded frame is a temporary that dies with this statement, so afterwards only the id and
  // the size of the view may be used, not its bytes.
  auto empty = ReadFileData(EncodeFileData(7, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ID, 7u);
  EXPECT_TRUE(empty->Data.empty());
}

// Three payload bytes make 19 in total, one short of the full id. The other two frames are long
// enough and fail on type and magic alone.
TEST(FileData, IgnoresShortAndForeignFrames) {
  EXPECT_FALSE(ReadFileData(Cat(Header(TypeFileData), {1, 0, 0})));
  EXPECT_FALSE(ReadFileData(Cat(Header(TypeFileMeta), {1, 0, 0, 0, 9})));
  EXPECT_FALSE(ReadFileData(Cat(Header(TypeFileData, 1, 'X'), {1, 0, 0, 0, 9})));
}

TEST(FileMeta, DirIsAlwaysWrittenAndErrorOnlyWhenSet) {
  // The size 4294967296 needs more than 32 bits, while the id 4294967295 is the largest its field
  // holds.
  struct Case {
    std::uint8_t type;
    FileMeta meta;
    std::string body;
  } const cases[] = {
      {TypeFileMeta,
       {1, "报告.pdf", 4294967296, "up", ""},
       R"({"id":1,"name":"报告.pdf","size":4294967296,"dir":"up"})"},
      {TypeFileEnd, {4294967295, "a", 0, "", ""}, R"({"id":4294967295,"name":"a","size":0,"dir":""})"},
      {TypeFileEnd,
       {2, "a", 5, "", "磁盘已满"},
       R"({"id":2,"name":"a","size":5,"dir":"","error":"磁盘已满"})"},
  };
  for (const auto& c : cases) {
    const base::Bytes b = encodeJSONFrame(c.type, c.meta);
    EXPECT_EQ(b, Cat(Header(c.type), c.body));
    FileMeta back;
    ASSERT_TRUE(decodeJSONFrame(b, c.type, back));
    EXPECT_EQ(back, c.meta);
  }
}

TEST(FileAck, FailOnlyWhenSet) {
  struct Case {
    std::int64_t ack;
    std::string fail, body;
  } const cases[] = {
      {65536, "", R"({"id":3,"ack":65536})"},
      {0, "写入失败", R"({"id":3,"ack":0,"fail":"写入失败"})"},
  };
  for (const auto& c : cases) {
    const FileAck ack{3, c.ack, c.fail};
    const base::Bytes b = encodeJSONFrame(TypeFileAck, ack);
    EXPECT_EQ(b, Cat(Header(TypeFileAck), c.body));
    FileAck back;
    ASSERT_TRUE(decodeJSONFrame(b, TypeFileAck, back));
    EXPECT_EQ(back, ack);
  }
  // The id is unsigned, so -1 must be refused rather than wrapped to 4294967295.
  FileAck neg;
  EXPECT_FALSE(decodeJSONFrame(Cat(Header(TypeFileAck), R"({"id":-1})"), TypeFileAck, neg));
}

}  // namespace
}  // namespace orbivane::proto
