#include "clipboard/clipboard.hpp"

#include <gtest/gtest.h>

namespace orbivane::clipboard {
namespace {

TEST(Clipboard, ThisBuildHasNoneAndOpeningSaysSo) {
  for (int i = 0; i < 2; ++i) {  // every session tries again and gets the same answer
    auto board = Open();
    ASSERT_FALSE(board);
    EXPECT_EQ(board.error().text(), "打开剪贴板失败: 此版本尚未提供剪贴板");
  }
}

}  // namespace
}  // namespace orbivane::clipboard
