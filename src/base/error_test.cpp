/*
 * Checks that wrapping keeps both the readable text and the machine-readable parts of an error. A
 * root error with an identity and a payload is wrapped twice, then looked up from the outermost
 * level. Further tests cover the independence of copies and the errno carried by system errors.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace orbivane::base {
namespace {

const ErrorId kMissing("missing keyframe");
const ErrorId kOther("other");

struct ApiFailure {
  int status;
};

TEST(Error, WrapKeepsTextAndCauseChain) {
  // Each with_ call starts from a copy of the previous error, so the identity set first survives
  // adding the payload.
  const Error root = Error("disk full").with_id(kMissing).with_payload(ApiFailure{503});
  const Error mid = wrapf(root, "打开日志 {} 失败: {}", "/x/a.log");
  const Error top = wrapf(mid, "日志初始化失败: {}");

  EXPECT_EQ(mid.text(), "打开日志 /x/a.log 失败: disk full");
  EXPECT_EQ(top.text(), "日志初始化失败: 打开日志 /x/a.log 失败: disk full");
  EXPECT_TRUE(is(top, kMissing));
  EXPECT_FALSE(is(top, kOther));
  ASSERT_NE(find<ApiFailure>(top), nullptr);
  EXPECT_EQ(find<ApiFailure>(top)->status, 503);
  // The payload lookup needs the exact type: the int inside ApiFailure does not count as an int
  // payload.
  EXPECT_EQ(find<int>(top), nullptr);
  // An error that only quotes another's text does not inherit its identity.
  EXPECT_FALSE(is(errorf("x: {}", root), kMissing));
}

TEST(Error, CopiesShareStateAndWithIdDoesNotChangeTheOriginal) {
  const Error a("a");
  const Error b = a.with_id(kOther);
  EXPECT_FALSE(is(a, kOther));
  EXPECT_TRUE(is(b, kOther));
  EXPECT_EQ(fmt::format("{}", b), "a");
}

TEST(Error, SystemErrorsCarryTheirNumber) {
  const Error e = sys_error("open", "/nope", ENOENT);
  EXPECT_EQ(e.text(), "open /nope: no such file or directory");
  ASSERT_NE(find<SysErrno>(e), nullptr);
  EXPECT_EQ(find<SysErrno>(e)->code, ENOENT);
  EXPECT_EQ(closed_error().text(), "file already closed");
  EXPECT_TRUE(is(closed_error(), ErrClosed));
}

}  // namespace
}  // namespace orbivane::base
