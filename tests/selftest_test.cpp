// The self-test mode of the real program against a private X server.
#include "base/bytes.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace orbivane {
namespace {

namespace fs = std::filesystem;
using testing::orbivane_binary;
using testing::run_process;

// Stays 0x0 for a file that is not a PNG, which matches neither screen size used below.
struct PngSize {
  std::uint32_t w = 0, h = 0;
};

// Reads the size straight from the header: 8 signature bytes, a 4-byte chunk length and the 4
// bytes "IHDR" put the big-endian width at offset 16 and the height at 20, so 24 bytes are needed.
PngSize pngSize(const fs::path& p) {
  const std::string data = testing::read_text(p);
  if (data.size() < 24 || data.compare(1, 3, "PNG") != 0) return {};
  auto u8 = reinterpret_cast<const std::uint8_t*>(data.data());
  return {base::load_be32(u8 + 16), base::load_be32(u8 + 20)};
}

TEST(SelfTest, CapturesEncodesAndWritesThePngOfTheScreen) {
  struct Case {
    int w, h;
  } cases[] = {{1366, 768}, {801, 601}};
  for (const auto& c : cases) {
    testing::XvfbDisplay x({.width = c.w, .height = c.h});
    x.fill(0, 0, c.w, c.h, 0x204080);
    // The square reaches 40 pixels to each side of the centre. On 801x601 it starts at 360,260 and
    // ends at 439,339, so rounding the centre by a pixel still lands inside it.
    x.fill(c.w / 2 - 40, c.h / 2 - 40, 80, 80, 0xC03020);
    testing::TempHome home;
    home.env().set("DISPLAY", x.name());
    const fs::path png = home.home() / "shot.png";

    auto r = run_process({orbivane_binary(), "-selftest", png.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    const std::regex line(
        "抓屏成功：(\\d+)x(\\d+)，JPEG (\\d+) KB，中心像素 #([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2})，已写入 "
        "(.*)\n");
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    // The printed size is that of the screen, not rounded: 801x601 is reported although the file
    // holds 800x600.
    EXPECT_EQ(std::stoi(m[1]), c.w);
    EXPECT_EQ(std::stoi(m[2]), c.h);
    EXPECT_EQ(m[7].str(), png.string());
    // The centre of the decoded picture: the red square, within JPEG's error.
    EXPECT_NEAR(std::stoi(m[4], nullptr, 16), 0xC0, 12);
    EXPECT_NEAR(std::stoi(m[5], nullptr, 16), 0x30, 12);
    EXPECT_NEAR(std::stoi(m[6], nullptr, 16), 0x20, 12);

    const PngSize size = pngSize(png);
    EXPECT_EQ(size.w, static_cast<std::uint32_t>(c.w & ~1));  // the encoder's size: even
    EXPECT_EQ(size.h, static_cast<std::uint32_t>(c.h & ~1));
    // umask can only be read by setting it, so it is put back at once. With a mask of 022 the file
    // must have mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(png).permissions(), static_cast<fs::perms>(0666 & ~mask));
  }
}

TEST(SelfTest, WithoutAnyDisplayItFailsThroughFatal) {
  testing::TempHome home;
  home.env().unset("DISPLAY");
  auto r = run_process({orbivane_binary(), "-selftest", (home.home() / "x.png").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "自检失败: 拿不到屏幕尺寸（可能运行在无桌面会话中）\n");
  // A failed capture must not leave an empty or partial picture behind.
  EXPECT_FALSE(fs::exists(home.home() / "x.png"));
}

}  // namespace
}  // namespace orbivane
