/*
 * Fixes the JSON text of the monitor frames and the errors their decoders return. Encoder output
 * is compared as text, so renaming or reordering a member fails here even if a round trip would
 * still succeed.
 */
#include "proto/monitor.hpp"

#include "proto/test_util.hpp"

#include <gtest/gtest.h>

namespace orbivane::proto {
namespace {

using testing::BodyText;
using testing::Cat;
using testing::ErrorText;
using testing::Header;
using testing::Text;

TEST(EncodeMonitors, JsonMembersInOrder) {
  const Monitor ms[] = {{0, "DP-1", 0, 0, 2560, 1440, true}, {1, "HDMI<2>", -1920, 0, 1920, 1080, false}};
  const base::Bytes b = EncodeMonitors(1, ms);
  EXPECT_EQ(base::Bytes(b.begin(), b.begin() + 16), Header(TypeMonitors));
  EXPECT_EQ(
      BodyText(b),
      R"({"current":1,"monitors":[{"index":0,"name":"DP-1","x":0,"y":0,"w":2560,"h":1440,"primary":true},)"
      R"({"index":1,"name":"HDMI\u003c2\u003e","x":-1920,"y":0,"w":1920,"h":1080,"primary":false}]})");

  auto d = DecodeMonitors(b);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, (MonitorList{1, {ms[0], ms[1]}}));

  // An empty list is written as [], not null or a missing member.
  EXPECT_EQ(BodyText(EncodeMonitors(0, {})), R"({"current":0,"monitors":[]})");
}

TEST(DecodeMonitors, Errors) {
  // Taken from the parser itself, so the test demands that the error passes through unchanged
  // without fixing its wording.
  const std::string jsonErr = base::json::parse("[").error().text();
  // Version 5 and the unknown member in the last row are both accepted; the members it lacks keep
  // their defaults.
  struct Case {
    base::Bytes frame;
    std::string err;
  } cases[] = {
      {base::Bytes(15, 0), "显示器帧长度不足"},
      {Cat(Header(TypeMonitors, 1, 'X'), "{}"), "不是显示器列表帧"},
      {Cat(Header(TypeMonitorSelect), "{}"), "不是显示器列表帧"},
      {Cat(Header(TypeMonitors), "["), jsonErr},
      {Cat(Header(TypeMonitors), R"({"monitors":{}})"),
       "json: cannot unmarshal object into field monitors of type array"},
      {Cat(Header(TypeMonitors, 5), R"({"extra":1})"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(DecodeMonitors(c.frame)), c.err) << Text(c.frame);
}

TEST(MonitorSel, RoundTripAndErrors) {
  const base::Bytes b = EncodeMonitorSel(2);
  EXPECT_EQ(b, Cat(Header(TypeMonitorSelect), R"({"index":2})"));
  EXPECT_EQ(DecodeMonitorSel(b), 2);

  // A bare header has an empty body, which must give the parser's own error for empty input.
  const std::string jsonErr = base::json::parse("").error().text();
  struct Case {
    base::Bytes frame;
    std::string err;
  } cases[] = {
      {base::Bytes(15, 0), "显示器切换帧长度不足"},
      {Cat(Header(TypeMonitorSelect, 1, 'X'), "{}"), "不是显示器切换帧"},
      {Cat(Header(TypeMonitors), "{}"), "不是显示器切换帧"},
      {Header(TypeMonitorSelect), jsonErr},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(DecodeMonitorSel(c.frame)), c.err) << Text(c.frame);
}

}  // namespace
}  // namespace orbivane::proto
