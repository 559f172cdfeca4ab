#include "server/names.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

TEST(CleanName, DropsControlsAndBidiOverrides) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"书房电脑", "书房电脑"},
      {"  Ann's PC  ", "Ann's PC"},
      {std::string("a\0b", 3), "ab"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"bell\a", "bell"},
      {"del\x7f", "del"},
      {"tab\there", "tab here"},
      {"two\r\nlines", "two  lines"},
      {"c1\u0085next\u009b", "c1 next"},     // NEL becomes a blank, CSI goes
      {"\u202egnp.exe", "gnp.exe"},          // right-to-left override
      {"a\u202a\u202c\u2066\u2069b", "ab"},  // embedding, pop, isolates
      {"mark\u200f\u061c", "mark"},          // RLM, Arabic letter mark
      {"line\u2028sep", "line sep"},
      {"bad\xff", "bad\ufffd"},  // a malformed byte
      {"\x01\x02 \x03", ""},
      {"emoji 😀", "emoji 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orbivane::server
