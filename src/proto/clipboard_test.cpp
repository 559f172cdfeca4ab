/*
 * Pins the clipboard frame as bytes: a 16-byte header, a little-endian length at 16 and UTF-8 text
 * from 20. The encoder tests check the cut at 0x80000 bytes, and the decoder tests feed it both
 * encoder output and hand-built frames. Each table row isolates one rule, so a failure message
 * names the row or its frame size.
 */
#include "proto/clipboard.hpp"

#include "proto/test_util.hpp"

#include <gtest/gtest.h>

namespace orbivane::proto {
namespace {

using testing::Cat;
using testing::ErrorText;
using testing::Header;

TEST(EncodeClipboard, EmptyTextLayout) {
  EXPECT_EQ(EncodeClipboard(""),
            (base::Bytes{'R', 'D', 0x01, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EncodeClipboard, CutsLongTextAtACharacterBoundary) {
  // One byte short of the limit. With E4 B8 appended, a plain cut at 0x80000 would keep a lone E4,
  // so the encoder has to back up to 0x7FFFF.
  const std::string a(0x7FFFF, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::size_t len;
  } cases[] = {
      {"exactly the limit", std::string(0x80000, 'a'), 0x80000},
      {"one over", std::string(0x80001, 'a'), 0x80000},
      {"second byte of a three-byte character at the cut", a + "\xe4\xb8", 0x7FFFF},
      {"third byte at the cut", a.substr(1) + "中" + "b", 0x7FFFE},
      {"character starts at the cut", a + "b" + "中", 0x80000},
      {"fourth byte of a four-byte character at the cut", a.substr(2) + "😀" + "b", 0x7FFFD},
  };
  for (const auto& c : cases) {
    const base::Bytes b = EncodeClipboard(c.in);
    ASSERT_EQ(b.size(), 20 + c.len) << c.name;
    EXPECT_EQ(base::load_le32(&b[16]), c.len) << c.name;
    EXPECT_TRUE(std::equal(b.begin() + 20, b.end(), c.in.begin())) << c.name;
  }
}

TEST(DecodeClipboard, RoundTripsAndIgnoresTrailingBytes) {
  for (const std::string& s :
       {std::string(), std::string("hello"), std::string("中文 😀\n\t"), std::string(0x80000, 'z')}) {
    EXPECT_EQ(DecodeClipboard(EncodeClipboard(s)), s);
  }
  // The length field says 2, so the extra FF is neither returned nor checked as UTF-8.
  EXPECT_EQ(DecodeClipboard(Cat(EncodeClipboard("ab"), "\xff")), "ab");
}

TEST(DecodeClipboard, ErrorsInCheckOrder) {
  // The FF FF FF FF row guards the length comparison against 32-bit wraparound. The C0 80 row
  // declares one byte, so only C0 is judged.
  struct Case {
    base::Bytes frame;
    std::string err;
  } cases[] = {
      {Cat(Header(TypeClipboard), {0, 0, 0}), "剪贴板帧长度不足"},
      {Cat(Header(TypeClipboard, 1, 'X'), {0, 0, 0, 0}), "不是剪贴板帧"},
      {Cat(Header(TypeCaps), {0, 0, 0, 0}), "不是剪贴板帧"},
      {Cat(Header(TypeClipboard), {3, 0, 0, 0, 'a', 'b'}), "剪贴板正文长度与声明不符"},
      {Cat(Header(TypeClipboard), {0xFF, 0xFF, 0xFF, 0xFF, 'a'}), "剪贴板正文长度与声明不符"},
      {Cat(Header(TypeClipboard), {2, 0, 0, 0, 0xE4, 0xB8}), "剪贴板正文不是合法 UTF-8"},
      {Cat(Header(TypeClipboard), {1, 0, 0, 0, 0xC0, 0x80}), "剪贴板正文不是合法 UTF-8"},
      {Cat(Header(TypeClipboard, 2), {1, 0, 0, 0, 'a', 0xFF}), ""},  // version not checked
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(DecodeClipboard(c.frame)), c.err) << c.frame.size();
}

}  // namespace
}  // namespace orbivane::proto
