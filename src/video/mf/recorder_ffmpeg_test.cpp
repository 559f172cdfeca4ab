// The MP4 recorder writing real files through FFmpeg, checked by ffprobe.
#include "video/mf/recorder.hpp"

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace orbivane::video::mf {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A moving bar on a gradient, so that every picture differs.
base::Bytes picture(int w, int h, int stride, int frame) {
  base::Bytes b(static_cast<std::size_t>(stride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &b[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      const bool bar = (x - frame * 8) >= 0 && (x - frame * 8) < 24;
      p[0] = bar ? 250 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = bar ? 20 : 128;
      p[3] = 255;
    }
  return b;
}

TEST(Recorder, WritesAnMP4ThatFFprobeReads) {
  ::orbivane::testing::TempDir dir;
  const std::string path = (dir.path() / "a" / "b" / "session.mp4").string();  // folders made on the way
  constexpr int kFrames = 25;
  const auto kGap = std::chrono::milliseconds(40);
  auto rec = NewRecorder(path, 1365, 767, 25);
  ASSERT_TRUE(rec) << rec.error().text();
  ASSERT_EQ((*rec)->Size(), std::make_pair(1364, 766));
  EXPECT_EQ((*rec)->Path(), path);
  const int stride = 1365 * 4 + 12;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(start + i * kGap);  // paces the pictures as a capture loop would
    auto r = (*rec)->WriteFrame(picture(1365, 767, stride, i), stride);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A slow machine may write late; the stamps follow the real time the writes took.
  const double written = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE((*rec)->Close());

  auto probe = ::orbivane::testing::run_process(
      {"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-count_frames", "-of", "json", path},
      std::chrono::seconds(60));
  if (probe.exit_code == -1 && probe.out.empty()) GTEST_SKIP() << "ffprobe is needed";
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.err, "");
  EXPECT_THAT(probe.out, HasSubstr("\"codec_name\": \"h264\""));
  EXPECT_THAT(probe.out, HasSubstr("\"profile\": \"High\""));
  EXPECT_THAT(probe.out, HasSubstr("\"width\": 1364,"));
  EXPECT_THAT(probe.out, HasSubstr("\"height\": 766,"));
  EXPECT_THAT(probe.out, HasSubstr("\"nb_read_frames\": \"25\""));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probe.out, m, std::regex("\"duration\": \"([0-9.]+)\""))) << probe.out;
  // 25 pictures at least 40 ms apart, the last one lasting 40 ms: about one second of
  // real time, more when the writes ran late.
  const double seconds = std::stod(m[1].str());
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, written + 0.3);
}

TEST(Recorder, UnknownContainerIsTheSinkWritersError) {
  ::orbivane::testing::TempDir dir;
  auto rec = NewRecorder((dir.path() / "x.unknownext").string(), 64, 64, 25);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().text(), "FFmpeg MFCreateSinkWriterFromURL 失败: HRESULT 0xC00D36C4");
}

}  // namespace
}  // namespace orbivane::video::mf
