/*
 * Runs parseUserDirs over a table of small texts, then twice more with an empty home and with the
 * root as home.
 */
#include "host/user_dirs.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

namespace orbivane::host {
namespace {

TEST(ParseUserDirs, Table) {
  const std::string home = "/home/u";
  const struct {
    // A std::string rather than a plain literal, so the row with a NUL inside keeps all 23 of its
    // bytes.
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/data/下载/\" \n", "/data/下载"},
      {"XDG_DOWNLOAD_DIR=\"${HOME}/dl\"\r\n", "/home/u/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\\$c\"", "/home/u/a\"b$c"},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"relative\"\n", "/a"},
      {"# XDG_DOWNLOAD_DIR=\"/x\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIRS=\"/x\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/x", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/x", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/$USER\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/x`id`\"", std::nullopt},
      {std::string("XDG_DOWNLOAD_DIR=\"/x\0y\"", 23), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseUserDirs(c.text, "XDG_DOWNLOAD_DIR", home), c.want) << base::quote(c.text);
  // Without a home the $HOME line is unusable; it must not turn into /dl.
  EXPECT_EQ(parseUserDirs("XDG_DOWNLOAD_DIR=\"$HOME/dl\"", "XDG_DOWNLOAD_DIR", ""), std::nullopt);
  // A home of / is emptied before /dl is added, so one slash comes out, not two.
  EXPECT_EQ(parseUserDirs("XDG_DOWNLOAD_DIR=\"$HOME/dl\"", "XDG_DOWNLOAD_DIR", "/"), "/dl");
}

}  // namespace
}  // namespace orbivane::host
