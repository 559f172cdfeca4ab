/*
 * Checks the JSON body of record frames in both directions, and the error texts that reach callers
 * of DecodeRecord.
 */
#include "proto/record.hpp"

#include "proto/test_util.hpp"

#include <gtest/gtest.h>

namespace orbivane::proto {
namespace {

using testing::Cat;
using testing::ErrorText;
using testing::Header;

// An empty path leaves no member behind and reads back as empty. Non-ASCII characters stay as they
// are, without escapes.
TEST(Record, PathOnlyWhenSet) {
  struct Case {
    bool on;
    std::string path, body;
  } const cases[] = {
      {true, "", R"({"on":true})"},
      {false, "/home/u/视频/a.mp4", R"({"on":false,"path":"/home/u/视频/a.mp4"})"},
  };
  for (const auto& c : cases) {
    const RecordState state{c.on, c.path};
    const base::Bytes b = encodeJSONFrame(TypeRecord, state);
    EXPECT_EQ(b, Cat(Header(TypeRecord), c.body));
    EXPECT_EQ(DecodeRecord(b), state);
  }
}

TEST(Record, Errors) {
  // Three zero bytes also lack the magic, but the length is reported first.
  EXPECT_EQ(ErrorText(DecodeRecord(base::Bytes(3, 0))), "帧长度不足");
  EXPECT_EQ(ErrorText(DecodeRecord(Cat(Header(TypeVDisplay), "{}"))), "帧类型不匹配");
  EXPECT_EQ(ErrorText(DecodeRecord(Cat(Header(TypeRecord), R"({"path":3})"))),
            "json: cannot unmarshal number into field path of type string");
}

}  // namespace
}  // namespace orbivane::proto
