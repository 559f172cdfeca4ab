// The FFmpeg decoder transform on real streams: the status codes it gives, and the
// conformance streams decoded to the hashes that FFmpeg and OpenH264 agree on.
#include "video/mf/decoder.hpp"
#include "video/mf/h264_test_util.hpp"
#include "video/mf/mf.hpp"

#include "tests/support/env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orbivane::video::mf {
namespace {

namespace fs = std::filesystem;

TransformPtr activateFFmpegDecoder() {
  TransformPtr found;
  EXPECT_TRUE(Startup());
  auto r = eachTransform(kCategoryVideoDecoder, {kMediaTypeVideo, kVideoFormatH264},
                         {kMediaTypeVideo, kVideoFormatNV12},
                         [&](TransformPtr tf, const std::string& name, bool hardware) -> base::Result<void> {
                           EXPECT_EQ(name, "FFmpeg h264");
                           EXPECT_FALSE(hardware);
                           found = std::move(tf);
                           return {};
                         });
  EXPECT_TRUE(r) << r.error().text();
  return found;
}

// Drives a transform directly and collects every NV12 picture it gives.
struct Driver {
  TransformPtr tf = activateFFmpegDecoder();
  struct Picture {
    std::uint32_t w, h;
    base::Bytes nv12;
  };
  std::vector<Picture> pictures;
  std::vector<std::uint32_t> statuses;  // the ProcessOutput failures seen, in order

  base::Result<void> start(std::uint32_t w = 0, std::uint32_t h = 0) {
    return setInputType(*tf, 0, videoType(kVideoFormatH264, w, h));
  }

  // Takes output until the transform needs more input; picks the offered type when asked.
  base::Result<void> drainAll() {
    for (int guard = 0; guard < 64; ++guard) {
      auto out = processOutput(*tf, 0);
      if (!out) {
        const Error* e = AsError(out.error());
        if (e == nullptr || (e->Code != kTypeNotSet && e->Code != kStreamChange))
          return base::fail(out.error());
        statuses.push_back(e->Code);
        auto t = getOutputAvailableType(*tf, 0, 0);
        if (!t) return base::fail(t.error());
        if (auto r = setOutputType(*tf, 0, *t); !r) return r;
        continue;
      }
      if (!*out) return {};
      auto size = getCurrentOutputType(*tf, 0)->frameSize();
      pictures.push_back({size->first, size->second, *sampleBytes(**out)});
    }
    return base::fail("输出不止");
  }

  base::Result<void> feed(std::span<const std::uint8_t> au) {
    auto s = makeSampleWithData(au);
    auto r = processInput(*tf, 0, s->sample);
    if (!r && Is(r.error(), kNotAccepting)) {
      if (auto d = drainAll(); !d) return d;
      r = processInput(*tf, 0, s->sample);
    }
    if (!r) return r;
    return drainAll();
  }

  base::Result<void> finish() {
    if (auto r = processMessage(*tf, kMessageCommandDrain); !r) return r;
    return drainAll();
  }
};

TEST(FFmpegDecoder, StatusCodesOfThePlatformDecoder) {
  testing::TempDir dir;
  auto a = testutil::makeTestStream(dir.path(), 64, 48, 3);
  auto b = testutil::makeTestStream(dir.path(), 96, 64, 2);
  if (!a || !b) GTEST_SKIP() << "ffmpeg with libx264 is needed to make the test streams";
  auto first = testutil::splitAccessUnits(*a);
  auto second = testutil::splitAccessUnits(*b);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 2u);

  Driver d;
  ASSERT_TRUE(d.tf);
  EXPECT_TRUE(Is(setOutputType(*d.tf, 0, videoType(kVideoFormatNV12)).error(), kTypeNotSet));  // input first
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(Is(getOutputAvailableType(*d.tf, 0, 1).error(), kNoMoreTypes));
  EXPECT_TRUE(Is(setOutputType(*d.tf, 0, videoType(kVideoFormatH264)).error(), kInvalidMediaType));
  EXPECT_TRUE(Is(processOutput(*d.tf, 0).error(), kTypeNotSet));

  auto sample = [](const base::Bytes& au) { return makeSampleWithData(au)->sample; };
  ASSERT_TRUE(processInput(*d.tf, 0, sample(first[0])));
  // It holds the picture: no more input until that is taken.
  EXPECT_TRUE(Is(processInput(*d.tf, 0, sample(first[1])).error(), kNotAccepting));
  // The offered type now has the stream's size.
  EXPECT_EQ(*getOutputAvailableType(*d.tf, 0, 0)->frameSize(),
            (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  ASSERT_TRUE(d.drainAll());
  EXPECT_EQ(d.statuses, (std::vector<std::uint32_t>{kTypeNotSet}));
  ASSERT_EQ(d.pictures.size(), 1u);  // low delay: the picture of the first access unit
  EXPECT_EQ(d.pictures[0].nv12.size(), 64u * 48 * 3 / 2);
  EXPECT_EQ(*getOutputStreamInfo(*d.tf, 0), (OutputStreamInfo{0x7, 64 * 48 * 3 / 2, 0}));
  EXPECT_EQ(processOutput(*d.tf, 0).value(), nullptr);  // nothing left: no output, no error

  ASSERT_TRUE(d.feed(first[1]));
  ASSERT_TRUE(d.feed(first[2]));
  EXPECT_EQ(d.pictures.size(), 3u);
  // A new size is a stream change; the picture waits for the new output type.
  ASSERT_TRUE(d.feed(second[0]));
  EXPECT_EQ(d.statuses, (std::vector<std::uint32_t>{kTypeNotSet, kStreamChange}));
  ASSERT_EQ(d.pictures.size(), 4u);
  EXPECT_EQ(d.pictures[3].w, 96u);
  EXPECT_EQ(d.pictures[3].nv12.size(), 96u * 64 * 3 / 2);

  // Flushing forgets the held picture.
  ASSERT_TRUE(processInput(*d.tf, 0, sample(second[1])));
  ASSERT_TRUE(processMessage(*d.tf, kMessageCommandFlush));
  EXPECT_EQ(processOutput(*d.tf, 0).value(), nullptr);
}

TEST(FFmpegDecoder, RefusesWhatItCannotDecode) {
  Driver d;
  ASSERT_TRUE(d.tf);
  EXPECT_TRUE(Is(setInputType(*d.tf, 0, videoType(kVideoFormatNV12)).error(), kInvalidMediaType));
  EXPECT_TRUE(
      Is(setInputType(*d.tf, 0, videoType(kVideoFormatH264, 65536, 65536)).error(), kInvalidMediaType));
  // A sequence header that is no H.264 at all.
  MediaType t = videoType(kVideoFormatH264);
  t.SetBlob(kMTMpegSequenceHeader, base::Bytes{0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(Is(setInputType(*d.tf, 0, t).error(), kInvalidMediaType));
  t.SetBlob(kMTMpegSequenceHeader, base::Bytes{1, 0x42, 0, 0x1E, 0xFF});  // avcC, not Annex B
  EXPECT_TRUE(Is(setInputType(*d.tf, 0, t).error(), kInvalidMediaType));
  EXPECT_TRUE(Is(processInput(*d.tf, 0, newSample()).error(), kTypeNotSet));
}

// ---- conformance --------------------------------------------------------------------

std::string sha1Hex(const std::vector<Driver::Picture>& pictures) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  for (const auto& p : pictures) {
    // NV12 → the I420 planes the reference hashes: Y, then U, then V.
    const std::size_t luma = std::size_t{p.w} * p.h;
    EVP_DigestUpdate(ctx.get(), p.nv12.data(), luma);
    base::Bytes u, v;
    for (std::size_t i = luma; i + 1 < p.nv12.size(); i += 2) {
      u.push_back(p.nv12[i]);
      v.push_back(p.nv12[i + 1]);
    }
    EVP_DigestUpdate(ctx.get(), u.data(), u.size());
    EVP_DigestUpdate(ctx.get(), v.data(), v.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

TEST(FFmpegDecoder, ConformanceStreamsDecodeToTheAgreedHashes) {
  const fs::path dir = fs::path(ORBIVANE_H264_FIXTURES) / "openh264_res";
  const fs::path list = dir / "agreed_ffmpeg_and_openh264.sha1";
  if (!fs::exists(list)) GTEST_SKIP() << "the conformance streams are not on this machine (" << list << ")";
  // Streams with B-frames (the manifest's picture types) need the reordering delay
  // that low latency gives up; they are decoded with it turned off.
  std::set<std::string> reordered;
  std::ifstream manifest(fs::path(ORBIVANE_H264_FIXTURES) / "manifest.tsv");
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
    if (f.size() > 7 && f[7].find('B') != std::string::npos) reordered.insert(f[0]);
  }
  ASSERT_TRUE(reordered.contains("VID_1920x1080_cabac_temporal_direct.264"));

  std::ifstream in(list);
  std::string hash, name;
  int checked = 0;
  while (in >> hash >> name) {
    SCOPED_TRACE(name);
    Driver d;
    ASSERT_TRUE(d.tf);
    if (reordered.contains(name)) (*attributes(*d.tf))->SetUINT32(kLowLatency, 0);
    ASSERT_TRUE(d.start());
    for (const base::Bytes& au : testutil::splitAccessUnits(testutil::readFile(dir / name))) {
      auto r = d.feed(au);
      ASSERT_TRUE(r) << r.error().text();
    }
    auto r = d.finish();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sha1Hex(d.pictures), hash) << d.pictures.size() << " pictures";
    ++checked;
  }
  EXPECT_GE(checked, 30);
}

}  // namespace
}  // namespace orbivane::video::mf
