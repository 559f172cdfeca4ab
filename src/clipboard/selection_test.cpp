/*
 * Checks the text assembly and the transfer table without an X server: window and property ids are
 * plain numbers, and times are offsets from a fixed start, so nothing sleeps. The assembler tests
 * mostly go through assemble, which feeds a list of pieces and finishes the text, first for chosen
 * cases and then for every way to cut a few texts in three. The transfer tests share a fixture
 * whose small limits bring a full table, the last piece and expiry within a few calls.
 */
#include "clipboard/selection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orbivane::clipboard::detail {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string assemble(Charset cs, std::size_t max_units, const std::vector<std::string>& pieces) {
  TextAssembler a(cs, max_units);
  for (const auto& p : pieces) a.Add(p);
  return std::move(a).Finish();
}

TEST(TextAssembler, Cases) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  // Literals with an embedded zero carry the s suffix, since a plain one would end at that zero
  // when converted to a string. "\xFF" and "b" are written apart because a hex escape would
  // swallow the b as another digit.
  struct Case {
    const char* name;
    Charset cs;
    std::size_t max_units;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"plain",
       Charset::kUtf8,
       100,
       {"设备码：123456789\n连接密码：abcd"},
       "设备码：123456789\n连接密码：abcd"},
      {"malformed byte",
       Charset::kUtf8,
       100,
       {"a\xFF"
        "b"},
       "a\xEF\xBF\xBD"
       "b"},
      {"surrogate encoded", Charset::kUtf8, 100, {"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"sequence left open at the end", Charset::kUtf8, 100, {"x\xE4\xB8"}, "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"sequence completed by the next piece", Charset::kUtf8, 100, {"\xE4", "\xB8", "\xAD!"}, "中!"},
      {"open sequence broken by the next piece",
       Charset::kUtf8,
       100,
       {"\xF0\x9F", "a"},
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"cut before a pair that does not fit", Charset::kUtf8, 3, {"ab" + emoji}, "ab"},
      {"pair that fits exactly", Charset::kUtf8, 4, {"ab" + emoji, "c"}, "ab" + emoji},
      {"cut on a character, not a byte", Charset::kUtf8, 2, {"中文字"}, "中文"},
      {"pieces after the cut ignored", Charset::kUtf8, 1, {"a", "b", "c"}, "a"},
      {"trailing zeros dropped", Charset::kUtf8, 100, {"ab\0\0"s}, "ab"},
      {"ends at the first zero", Charset::kUtf8, 100, {"a\0b"s, "cd"}, "a"},
      {"a zero first: no text", Charset::kUtf8, 100, {"\0ab"s}, ""},
      {"latin-1 ends at the first zero", Charset::kLatin1, 100, {"x\0y"s}, "x"},
      {"latin-1", Charset::kLatin1, 100, {"caf\xE9", " \xFF"}, "café ÿ"},
      {"latin-1 cut", Charset::kLatin1, 3, {"\xE9\xE9\xE9\xE9"}, "ééé"},
      {"empty", Charset::kUtf8, 100, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(assemble(c.cs, c.max_units, c.pieces), c.want) << c.name;
}

// Wherever the pieces are cut, the text is the one of the whole, and it is the
// repaired text.
TEST(TextAssembler, PiecesDoNotMatter) {
  // Whole characters of several lengths; a character broken off by "b" and a lead byte left open
  // at the end; then an encoded surrogate, a value above U+10FFFF and an overlong start.
  const std::string texts[] = {"设备码：12😀3\n",
                               "a\xE4\xB8"
                               "b\xF0\x9F\x98\x80\xC3",
                               "\xED\xA0\x80\xF4\x90\x80\x80\xE0\x80z"};
  for (const std::string& text : texts) {
    // The limit is far above these texts and none holds a zero, so nothing is cut and the result
    // must equal plain repair.
    const std::string whole = assemble(Charset::kUtf8, 1000, {text});
    EXPECT_EQ(whole, Repaired(text));
    for (std::size_t i = 0; i <= text.size(); ++i) {
      // Starting j at i and running to the size also yields empty pieces, even in the middle of an
      // open sequence.
      for (std::size_t j = i; j <= text.size(); ++j) {
        EXPECT_EQ(assemble(Charset::kUtf8, 1000, {text.substr(0, i), text.substr(i, j - i), text.substr(j)}),
                  whole)
            << "cut at " << i << " and " << j;
      }
    }
    // Byte by byte, a four-byte sequence stays open over three calls, which two cuts cannot bring
    // about.
    std::vector<std::string> bytes;
    for (const char c : text) bytes.emplace_back(1, c);
    EXPECT_EQ(assemble(Charset::kUtf8, 1000, bytes), whole);
  }
}

TEST(TextAssembler, FullOnlyWhenSomethingWasLeftOut) {
  TextAssembler a(Charset::kUtf8, 2);
  a.Add("ab");
  // "ab" uses both units, yet reaching the limit exactly does not set the flag; only a character
  // that fails to fit does.
  EXPECT_FALSE(a.full());
  a.Add("c");
  EXPECT_TRUE(a.full());
}

TEST(Latin1, OthersBecomeQuestionMarks) {
  // é fits in one Latin-1 byte, while 中, the emoji and the malformed byte each give one '?',
  // however many bytes they took.
  EXPECT_EQ(ToLatin1("aé中😀\xFF"), "a\xE9???");
  EXPECT_EQ(ToLatin1(""), "");
}

class TransfersTest : public ::testing::Test {
 protected:
  const base::TimePoint t0{};
  // Ten bytes of data in chunks of 4 make three pieces, and a third key finds the table full.
  Transfers table{{.chunk = 4, .max_count = 2, .idle = 5s}};
  std::shared_ptr<const std::string> data = std::make_shared<const std::string>("0123456789");
};

TEST_F(TransfersTest, PiecesThenTheEmptyLast) {
  ASSERT_TRUE(table.Start(1, 10, 99, data, t0));
  std::string got;
  // The pieces are 4, 4 and 2 bytes; even the short third one is not marked last.
  for (int i = 0; i < 3; ++i) {
    const auto p = table.Next(1, 10, t0);
    ASSERT_TRUE(p && !p->last && p->type == 99u);
    got += p->bytes;
  }
  EXPECT_EQ(got, "0123456789");
  const auto last = table.Next(1, 10, t0);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->last && last->bytes.empty());
  EXPECT_FALSE(table.Has(1));
  EXPECT_FALSE(table.Next(1, 10, t0));  // the requestor deleting the last piece
  EXPECT_FALSE(table.Next(2, 10, t0));  // nobody we send to
}

TEST_F(TransfersTest, BoundedAndRestartable) {
  EXPECT_TRUE(table.Start(1, 10, 99, data, t0));
  EXPECT_TRUE(table.Start(2, 10, 99, data, t0));
  EXPECT_FALSE(table.Start(3, 10, 99, data, t0));
  // Moves the first transfer on to offset 4, so the "0123" read below proves a restart; a
  // continued transfer would give "4567".
  table.Next(1, 10, t0);
  EXPECT_TRUE(table.Start(1, 10, 99, data, t0));  // a new request on the same property starts over
  EXPECT_EQ(table.Next(1, 10, t0)->bytes, "0123");
  EXPECT_EQ(table.size(), 2u);
}

TEST_F(TransfersTest, ARequestorThatStopsReadingIsDropped) {
  table.Start(1, 10, 99, data, t0);
  table.Start(1, 11, 99, data, t0);
  // Moves the deadline of property 11 to t0 + 8s, while property 10 keeps t0 + 5s, the earliest.
  table.Next(1, 11, t0 + 3s);  // still reading
  EXPECT_EQ(table.Deadline(), t0 + 5s);
  EXPECT_TRUE(table.Expire(t0 + 4s).empty());
  // A deadline equal to now already counts as passed. The result is empty all the same, because
  // requestor 1 still has a transfer.
  EXPECT_TRUE(table.Expire(t0 + 5s).empty());  // property 10 dropped, 11 still runs
  EXPECT_EQ(table.size(), 1u);
  // With its last transfer gone, the requestor is now reported.
  EXPECT_EQ(table.Expire(t0 + 8s), std::vector<XId>{1});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.Deadline());
  EXPECT_FALSE(table.Next(1, 11, t0 + 9s));
}

}  // namespace
}  // namespace orbivane::clipboard::detail
