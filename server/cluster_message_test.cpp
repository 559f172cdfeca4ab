/*
 * Checks that each kind of message survives encoding and decoding, that malformed ones are
 * refused, and which channel names are valid.
 */
#include "server/cluster_message.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

TEST(ClusterMessage, RoundTripsAndRefusesWhatIsNotOne) {
  // The text has a newline of its own, so a decoder that split at the last newline instead of the
  // first would fail here.
  ClusterMessage deliver{ClusterMessage::Kind::kDeliver, 7, "orbivane_ab12", 42, 0, false, "{\"a\":\n1}"};
  ClusterMessage ack{ClusterMessage::Kind::kAck, 7, "", 0, 0, true, ""};
  ClusterMessage drop{ClusterMessage::Kind::kDrop, 0, "", 42, 3, false, ""};
  ClusterMessage notice{ClusterMessage::Kind::kNotice, 0, "", 42, 0, false, "device_removed"};
  for (const ClusterMessage& m : {deliver, ack, drop, notice}) {
    const std::string text = EncodeClusterMessage(m);
    auto back = DecodeClusterMessage(text);
    ASSERT_TRUE(back) << text;
    // Encoding again compares the fields this kind sends, without needing an operator== for the
    // struct.
    EXPECT_EQ(EncodeClusterMessage(*back), text);
    EXPECT_EQ(back->kind, m.kind);
  }
  EXPECT_EQ(DecodeClusterMessage("deliver 7 orbivane_ab12 42\nbody")->text, "body");
  EXPECT_TRUE(DecodeClusterMessage("ack 9 0") && !DecodeClusterMessage("ack 9 0")->delivered);
  // Among these are wrong field counts, values that are not numbers, an ack that is neither 0 nor
  // 1, a missing or stray newline and an unknown kind. "notice  1" has the right count of three,
  // but its name is empty.
  for (std::string_view bad : {"",
                               "ack",
                               "ack 1",
                               "ack 1 2",
                               "ack x 1",
                               "ack 1 1 1",
                               "ack 1 1\n",
                               "drop 1",
                               "drop 1 x",
                               "drop -1 2 3",
                               "deliver 1 orbivane_ab 2",
                               "deliver 1 Bad-Name 2\nx",
                               "deliver 1 orbivane_ab x\nx",
                               "hello 1 2",
                               "notice device_removed",
                               "notice Device 1",
                               "notice a-b 1",
                               "notice  1",
                               "notice device_removed x",
                               "notice device_removed 1\n"})
    EXPECT_FALSE(DecodeClusterMessage(bad)) << bad;
}

// Tries both sides of the length limit, 63 and 64, and a digit or underscore in first place.
TEST(ClusterMessage, ChannelNames) {
  for (const std::string& good : {std::string("a"), std::string("orbivane_0123abcdef"), std::string(63, 'z')})
    EXPECT_TRUE(ValidChannelName(good)) << good;
  for (const std::string& bad :
       {std::string(""), std::string("0abc"), std::string("_a"), std::string("aB"), std::string("a-b"),
        std::string("a b"), std::string("a;drop"), std::string(64, 'z')})
    EXPECT_FALSE(ValidChannelName(bad)) << bad;
}

}  // namespace
}  // namespace orbivane::server
