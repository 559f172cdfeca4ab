/*
 * Pins the JSON text of the control messages and how strictly it is read back. Encoding is
 * compared with exact strings, so member order, escaping and omitted members all count. Decoding
 * is checked both for what it tolerates, such as unknown or missing members, and for what it
 * refuses, such as values of the wrong type. Kind yields just the `t` member, so a message can be
 * told apart before its full decode.
 */
#include "wire/wire.hpp"

#include <gtest/gtest.h>

namespace orbivane::wire {
namespace {

TEST(Wire, HelloEncodesEveryMemberInOrder) {
  Hello h;
  h.device_id = 7;
  h.device_code = "123456789";
  h.alias = "书房<PC>";
  h.server_time = "2024-05-01T10:00:00Z";
  h.heartbeat = 30;
  EXPECT_EQ(Encode(h), R"({"t":"hello","device_id":7,"device_code":"123456789","alias":"书房\u003cPC\u003e",)"
                       R"("server_time":"2024-05-01T10:00:00Z","heartbeat":30})");
}

TEST(Wire, IncomingLeavesOutAbsentDirectPathMembers) {
  Incoming in;
  in.session_id = "s1";
  in.device_id = 9;
  in.controller_ip = "127.0.0.1";
  in.expires_in = 60;
  in.bitrate_kbps = 8000;
  in.max_width = 1920;
  in.max_height = 1080;
  in.max_fps = 30;
  // Left without its closing brace so that the same prefix serves both expectations below.
  const std::string base =
      R"({"t":"incoming","session_id":"s1","device_id":9,"controller_ip":"127.0.0.1","expires_in":60,)"
      R"("bitrate_kbps":8000,"max_width":1920,"max_height":1080,"max_fps":30)";
  EXPECT_EQ(Encode(in), base + "}");

  in.p2p_key = "a2V5";
  in.stun_urls = {"stun:127.0.0.1:3478"};
  in.turn_urls = {"turn:127.0.0.1:3478"};
  in.turn_user = "u";
  in.turn_pass = "p";
  EXPECT_EQ(Encode(in), base + R"(,"p2p_key":"a2V5","stun_urls":["stun:127.0.0.1:3478"],)"
                               R"("turn_urls":["turn:127.0.0.1:3478"],"turn_user":"u","turn_pass":"p"})");
}

TEST(Wire, DecodeRoundTripsAndToleratesOtherMembers) {
  Incoming in;
  in.session_id = "abc";
  in.device_id = -5;
  in.max_fps = 15;
  in.stun_urls = {"stun:a", "stun:b"};
  auto back = DecodeIncoming(Encode(in));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(Encode(*back), Encode(in));

  // DEVICE_CODE fills device_code, so member names match without regard to case; device_id is
  // absent and stays 0.
  auto h = DecodeHello(R"({"t":"hello","DEVICE_CODE":"111222333","extra":{"x":[1]},"alias":"a"})");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->device_code, "111222333");
  EXPECT_EQ(h->alias, "a");
  EXPECT_EQ(h->device_id, 0);

  // A message without `t` keeps it empty rather than claiming the record's kind.
  auto bare = DecodeHello(R"({"device_code":"1"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->t, "");
}

TEST(Wire, DecodeRejectsWrongTypes) {
  for (const char* text : {R"({"device_id":"7"})", R"({"heartbeat":1.5})", "[]", "nope", R"({"alias":)"}) {
    EXPECT_FALSE(DecodeHello(text)) << text;
  }
  EXPECT_FALSE(DecodeIncoming(R"({"stun_urls":"stun:a"})"));
  // One above the largest int64, 9223372036854775807: it must fail rather than wrap to a negative
  // id.
  EXPECT_FALSE(DecodeIncoming(R"({"device_id":9223372036854775808})"));
}

TEST(Wire, KindOfMessages) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string kind;
  } cases[] = {
      {kPingMessage, true, "ping"},
      {R"({"t":"incoming","session_id":"x"})", true, "incoming"},
      {R"( {"x":1} )", true, ""},
      {R"({"t":5})", false, ""},
      {R"("ping")", false, ""},
      {"{", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto k = Kind(c.text);
    // A mismatch ends the test here, so the kind below is read only from a result that holds one.
    ASSERT_EQ(k.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*k, c.kind) << c.text;
    }
  }
}

TEST(Wire, PongIsTwelveBytes) {
  EXPECT_EQ(kPongMessage.size(), 12u);
  EXPECT_EQ(Kind(kPongMessage).value(), "pong");
}

}  // namespace
}  // namespace orbivane::wire
