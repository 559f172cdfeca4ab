/*
 * Checks which members of a virtual display state reach the JSON body, that the state survives the
 * round trip, and which errors DecodeVDisplay reports.
 */
#include "proto/vdisplay.hpp"

#include "proto/test_util.hpp"

#include <gtest/gtest.h>

namespace orbivane::proto {
namespace {

using testing::Cat;
using testing::ErrorText;
using testing::Header;

// Zero counts, empty texts and empty lists are left out and read back as their defaults. In the
// last case the count of 0 is missing while the total of 1 is written.
TEST(VDisplay, OpAlwaysWrittenTheRestOnlyWhenSet) {
  struct Case {
    VDisplayState state;
    std::string body;
  } cases[] = {
      {{}, R"({"op":""})"},  // a report while the driver knows no virtual display
      {{std::string(VDisplayAdd), 0, 0, "", {}}, R"({"op":"add"})"},
      {{"", 1, 2, "", {"VIRTUAL1"}}, R"({"op":"","count":1,"total":2,"names":["VIRTUAL1"]})"},
      {{std::string(VDisplayRemove), 0, 1, "没有虚拟显示器", {}},
       R"({"op":"remove","total":1,"err":"没有虚拟显示器"})"},
  };
  for (const auto& c : cases) {
    const base::Bytes b = encodeJSONFrame(TypeVDisplay, c.state);
    EXPECT_EQ(b, Cat(Header(TypeVDisplay), c.body));
    EXPECT_EQ(DecodeVDisplay(b), c.state);
  }
}

TEST(VDisplay, Errors) {
  EXPECT_EQ(ErrorText(DecodeVDisplay(base::Bytes(15, 0))), "帧长度不足");
  EXPECT_EQ(ErrorText(DecodeVDisplay(Cat(Header(TypeRecord), "{}"))), "帧类型不匹配");
  // The wrong type is inside the array, so the message names the field and the element type,
  // string.
  EXPECT_EQ(ErrorText(DecodeVDisplay(Cat(Header(TypeVDisplay), R"({"names":[1]})"))),
            "json: cannot unmarshal number into field names of type string");
}

}  // namespace
}  // namespace orbivane::proto
