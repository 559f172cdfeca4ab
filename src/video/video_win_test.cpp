// The session adapters with Media Foundation where the system lacks a part: wine has
// no H.264 encoder and no file sink writer, and the adapters say so in the way their
// callers act on (the host falls back to tiles; the recording does not start).
#include "video/video.hpp"

#include "tests/support/env.hpp"
#include "video/mf/mf.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orbivane::video {
namespace {

std::size_t listedEncoders() {
  std::size_t n = 0;
  for (std::uint32_t flags : mf::kEnumPasses) {
    auto list = mf::enumerateWith(mf::platformEnumerator(), flags, mf::kCategoryVideoEncoder,
                                  {mf::kMediaTypeVideo, mf::kVideoFormatNV12},
                                  {mf::kMediaTypeVideo, mf::kVideoFormatH264});
    if (list) n += list->size();
  }
  return n;
}

TEST(H264EncoderAdapter, WithoutASystemEncoderTheCallerIsToldSo) {
  ASSERT_TRUE(mf::Startup());
  if (listedEncoders() > 0) GTEST_SKIP() << "this system has an H.264 encoder";
  auto enc = NewEncoder(1280, 720, 20, 2'000'000);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().text(), "本机没有可用的 H.264 编码器");
}

TEST(MP4RecorderAdapter, WithoutAFileSinkWriterTheRecordingDoesNotStart) {
  ::orbivane::testing::TempDir dir;
  const auto path = dir.path() / "rec" / "s.mp4";
  auto rec = NewRecorder(path.string(), 1365, 768, 25);
  if (rec) GTEST_SKIP() << "this system writes MP4 files";
  const mf::Error* e = mf::AsError(rec.error());
  ASSERT_NE(e, nullptr) << rec.error().text();
  EXPECT_EQ(e->Op, "MFCreateSinkWriterFromURL");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace orbivane::video
