/*
 * Checks the privacy frame's JSON text, its default and the errors for length, type and JSON.
 */
#include "proto/privacy.hpp"

#include "proto/test_util.hpp"

#include <gtest/gtest.h>

namespace orbivane::proto {
namespace {

using testing::Cat;
using testing::ErrorText;
using testing::Header;

TEST(Privacy, RoundTripAndErrors) {
  EXPECT_EQ(encodeJSONFrame(TypePrivacy, PrivacyState{false}), Cat(Header(TypePrivacy), R"({"on":false})"));
  EXPECT_EQ(DecodePrivacy(encodeJSONFrame(TypePrivacy, PrivacyState{true})), true);
  // A missing member is not an error; the flag keeps its default.
  EXPECT_EQ(DecodePrivacy(Cat(Header(TypePrivacy), "{}")), false);
  EXPECT_EQ(ErrorText(DecodePrivacy(base::Bytes(15, 0))), "帧长度不足");
  // The body alone would decode, so the type byte must decide.
  EXPECT_EQ(ErrorText(DecodePrivacy(Cat(Header(TypeRecord), R"({"on":true})"))), "帧类型不匹配");
  EXPECT_EQ(ErrorText(DecodePrivacy(Cat(Header(TypePrivacy), "nope"))),
            base::json::parse("nope").error().text());
}

}  // namespace
}  // namespace orbivane::proto
