// The Media Foundation backend with the system's own transforms: the copies between
// the layer's values and Media Foundation's, the H.264 decoder on the conformance
// streams (to the hashes FFmpeg and OpenH264 agree on), and the encoder and sink
// writer as far as the system has them (wine has neither: the layer says so).
#include "video/mf/backend_mf.hpp"
#include "video/mf/decoder.hpp"
#include "video/mf/encoder.hpp"
#include "video/mf/h264_fixtures_test.hpp"
#include "video/mf/mf.hpp"
#include "video/mf/recorder.hpp"

#include "tests/support/env.hpp"
#include "yuv/yuv.hpp"

#include <bcrypt.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orbivane::video::mf {
namespace {

namespace fs = std::filesystem;
using win::ComPtr;

std::string named(std::string_view rest) { return fmt::format("{} {}", BackendName(), rest); }

using fixture::readFile;

TransformPtr activateDecoder(std::string* name = nullptr) {
  TransformPtr found;
  EXPECT_TRUE(Startup());
  auto r = eachTransform(kCategoryVideoDecoder, {kMediaTypeVideo, kVideoFormatH264},
                         {kMediaTypeVideo, kVideoFormatNV12},
                         [&](TransformPtr tf, const std::string& n, bool) -> base::Result<void> {
                           if (name != nullptr) *name = n;
                           found = std::move(tf);
                           return {};
                         });
  EXPECT_TRUE(r) << r.error().text();
  return found;
}

// Drives a transform directly and collects every NV12 picture it gives.
struct Driver {
  TransformPtr tf = activateDecoder();
  struct Picture {
    std::uint32_t w, h;
    base::Bytes nv12;
  };
  std::vector<Picture> pictures;
  std::vector<std::uint32_t> statuses;  // the ProcessOutput failures seen, in order

  // Media Foundation's decoders take input only with both types set.
  base::Result<void> start(std::uint32_t w = 0, std::uint32_t h = 0) {
    if (auto r = setInputType(*tf, 0, videoType(kVideoFormatH264, w, h)); !r) return r;
    return pickNV12();
  }

  base::Result<void> pickNV12() {
    for (std::uint32_t i = 0;; ++i) {
      auto t = getOutputAvailableType(*tf, 0, i);
      if (!t) return base::fail(t.error());
      if (t->GetGUID(kMTSubtype) == kVideoFormatNV12) return setOutputType(*tf, 0, *t);
    }
  }

  // Takes output until the transform needs more input; picks NV12 when asked.
  base::Result<void> drainAll() {
    for (int guard = 0; guard < 64; ++guard) {
      auto out = processOutput(*tf, 0);
      if (!out) {
        const Error* e = AsError(out.error());
        if (e == nullptr || (e->Code != kTypeNotSet && e->Code != kStreamChange))
          return base::fail(out.error());
        statuses.push_back(e->Code);
        if (auto r = pickNV12(); !r) return r;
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

  // Drains the transform and keeps the stream's `want` pictures. Wine's decoder holds
  // back pictures up to its reordering depth and ignores the drain: the stream's
  // first access unit (a keyframe) fed again pushes them out, and the pictures past
  // the stream's own are that padding's.
  base::Result<void> finish(std::size_t want, std::span<const std::uint8_t> keyframe) {
    if (auto r = processMessage(*tf, kMessageCommandDrain); !r) return r;
    if (auto r = drainAll(); !r) return r;
    for (int i = 0; i < 17 && pictures.size() < want; ++i) {
      if (auto r = feed(keyframe); !r) return r;
    }
    if (pictures.size() > want) pictures.resize(want);
    return {};
  }
};

// What the manifest says of a stream.
struct Listed {
  std::size_t frames = 0;  // frames_decoded
  int height = 0;
  bool bFrames = false;
};
std::map<std::string, Listed> manifest() {
  std::map<std::string, Listed> listed;
  std::ifstream in(fixture::dir() / "manifest.tsv");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
    if (f.size() < 8 || f[5].empty() || !std::isdigit(static_cast<unsigned char>(f[5][0]))) continue;
    listed[f[0]] = {std::stoul(f[5]), std::stoi(f[3]), f[7].find('B') != std::string::npos};
  }
  return listed;
}

using fixture::underWine;

// Streams whose pictures wine 8's decoder cannot give: its GStreamer pipeline only
// outputs square pixels.
const std::set<std::string> kWineFails = {"SarVui.264"};

std::string sha1Hex(const std::vector<Driver::Picture>& pictures) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) return "?";
  std::unique_ptr<void, decltype([](void* a) { BCryptCloseAlgorithmProvider(a, 0); })> algOwner(alg);
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) return "?";
  std::unique_ptr<void, decltype([](void* h) { BCryptDestroyHash(h); })> hashOwner(hash);
  auto add = [&](const base::Bytes& b) {
    BCryptHashData(hash, const_cast<PUCHAR>(b.data()), static_cast<ULONG>(b.size()), 0);
  };
  for (const auto& p : pictures) {
    // NV12 → the I420 planes the reference hashes: Y, then U, then V.
    const std::size_t luma = std::size_t{p.w} * p.h;
    add(base::Bytes(p.nv12.begin(), p.nv12.begin() + static_cast<std::ptrdiff_t>(luma)));
    base::Bytes u, v;
    for (std::size_t i = luma; i + 1 < p.nv12.size(); i += 2) {
      u.push_back(p.nv12[i]);
      v.push_back(p.nv12[i + 1]);
    }
    add(u);
    add(v);
  }
  UCHAR md[20];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash, md, sizeof md, 0))) return "?";
  std::string hex;
  for (UCHAR c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

// ---- the copies ---------------------------------------------------------------------

TEST(MFTypes, EveryKindOfValueGoesThereAndBack) {
  ASSERT_TRUE(Startup());
  MediaType t = videoType(kVideoFormatH264, 640, 360);
  t.SetUINT32(kMTAvgBitrate, 1'000'000);
  t.SetUINT64(kMTFrameRate, std::uint64_t{30} << 32 | 1);
  t.SetBlob(kMTMpegSequenceHeader, base::Bytes{0, 0, 0, 1, 0x67, 0x42});
  t.SetString(kFriendlyNameAttribute, "编码器 H.264");
  auto mf = win::toMFType(t);
  ASSERT_TRUE(mf);
  UINT32 w = 0, h = 0;
  ASSERT_EQ(MFGetAttributeSize(mf->Get(), MF_MT_FRAME_SIZE, &w, &h), S_OK);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 360u);
  GUID sub{};
  ASSERT_EQ((*mf)->GetGUID(MF_MT_SUBTYPE, &sub), S_OK);
  EXPECT_TRUE(sub == MFVideoFormat_H264);
  auto back = win::fromMFType(*mf->Get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Items(), t.Items());
}

TEST(MFTypes, ADecodersPaddedPictureShowsAsItsApertureAndGoesBackPadded) {
  ASSERT_TRUE(Startup());
  ComPtr<IMFMediaType> padded;
  ASSERT_EQ(MFCreateMediaType(&padded), S_OK);
  padded->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  padded->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  MFSetAttributeSize(padded.Get(), MF_MT_FRAME_SIZE, 1920, 1088);
  MFVideoArea area{};
  area.Area = {1919, 1080};  // odd: shown even, as FFmpeg gives it
  padded->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<const UINT8*>(&area), sizeof area);
  auto shown = win::fromMFType(*padded.Get());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->frameSize().value(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  auto again = win::toMFType(*shown);
  ASSERT_TRUE(again);
  UINT32 w = 0, h = 0;
  ASSERT_EQ(MFGetAttributeSize(again->Get(), MF_MT_FRAME_SIZE, &w, &h), S_OK);
  EXPECT_EQ(h, 1088u);
  UINT32 count = 0;
  ASSERT_EQ((*again)->GetCount(&count), S_OK);
  EXPECT_EQ(count, 4u);  // the backend's own key stays with the layer

  // A picture that shows all of itself is left alone.
  area.Area = {1920, 1088};
  padded->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<const UINT8*>(&area), sizeof area);
  EXPECT_FALSE(win::fromMFType(*padded.Get())->Has(win::kCodedFrameSize));
}

// wine 8's decoder tells no aperture: its macroblock-padded picture shows as the size
// the stream was opened with, and only a padding's worth larger.
TEST(MFTypes, APaddedPictureWithoutApertureShowsAsTheOpenedSize) {
  ASSERT_TRUE(Startup());
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  struct Case {
    Size coded;
    std::optional<Size> opened;
    Size shown;
  };
  for (const Case& c :
       {Case{{800, 608}, Size{800, 600}, {800, 600}}, Case{{1920, 1088}, Size{1919, 1080}, {1920, 1080}},
        Case{{800, 608}, std::nullopt, {800, 608}}, Case{{800, 608}, Size{640, 480}, {800, 608}},
        Case{{800, 600}, Size{800, 608}, {800, 600}}}) {
    ComPtr<IMFMediaType> padded;
    ASSERT_EQ(MFCreateMediaType(&padded), S_OK);
    padded->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    padded->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    MFSetAttributeSize(padded.Get(), MF_MT_FRAME_SIZE, c.coded.first, c.coded.second);
    auto shown = win::fromMFType(*padded.Get(), c.opened);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->frameSize().value(), c.shown) << c.coded.first << "x" << c.coded.second;
    EXPECT_EQ(shown->Has(win::kCodedFrameSize), c.shown != c.coded);
  }
}

TEST(MFTypes, SamplesKeepBytesTimesAndAttributes) {
  ASSERT_TRUE(Startup());
  auto s = makeSampleWithData(base::Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(s);
  s->sample->SetSampleTime(123456);
  s->sample->SetSampleDuration(400000);
  s->sample->attributes().SetUINT32(kLowLatency, 1);
  auto mf = win::toMFSample(*s->sample);
  ASSERT_TRUE(mf);
  DWORD total = 0;
  ASSERT_EQ((*mf)->GetTotalLength(&total), S_OK);
  EXPECT_EQ(total, 5u);
  auto back = win::fromMFSample(*mf->Get());
  ASSERT_TRUE(back);
  EXPECT_EQ(*sampleBytes(**back), (base::Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ((*back)->SampleTime(), 123456);
  EXPECT_EQ((*back)->SampleDuration(), 400000);
  EXPECT_EQ((*back)->attributes().GetUINT32(kLowLatency).value(), 1u);

  // No time stays no time; an empty sample stays empty.
  auto bare = win::toMFSample(*newSample());
  ASSERT_TRUE(bare);
  LONGLONG t = 0;
  EXPECT_EQ((*bare)->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
  EXPECT_TRUE(sampleBytes(**win::fromMFSample(*bare->Get()))->empty());
}

// ---- the decoder --------------------------------------------------------------------

TEST(MFDecoder, TheSystemsDecoderIsListedAndActivates) {
  if (auto why = fixture::wineLacksDecoder()) GTEST_SKIP() << *why;
  ASSERT_TRUE(Startup());
  std::vector<std::string> names;
  for (std::uint32_t flags : kEnumPasses) {
    auto list = enumerateWith(platformEnumerator(), flags, kCategoryVideoDecoder,
                              {kMediaTypeVideo, kVideoFormatH264}, {kMediaTypeVideo, kVideoFormatNV12});
    ASSERT_TRUE(list) << list.error().text();
    for (const Candidate& c : *list) names.push_back(c.Name);
  }
  ASSERT_FALSE(names.empty());
  for (const std::string& n : names) EXPECT_FALSE(n.empty());
  std::string name;
  TransformPtr tf = activateDecoder(&name);
  ASSERT_TRUE(tf);
  EXPECT_EQ(name, names.front());
  // Low latency is the default, as sessions want it.
  auto attrs = attributes(*tf);
  ASSERT_TRUE(attrs) << attrs.error().text();
  EXPECT_EQ((*attrs)->GetUINT32(kLowLatency).value(), 1u);
}

TEST(MFDecoder, StatusCodesOfThePlatformDecoder) {
  if (auto why = fixture::wineLacksDecoder()) GTEST_SKIP() << *why;
  const base::Bytes stream = readFile(fixture::dir() / "openh264_res" / "BA_MW_D.264");
  if (stream.empty()) GTEST_SKIP() << "the conformance streams are not on this machine";
  const auto aus = fixture::accessUnits(stream);
  ASSERT_EQ(aus.size(), 100u);

  Driver d;
  ASSERT_TRUE(d.tf);
  EXPECT_TRUE(Is(setInputType(*d.tf, 0, videoType(kVideoFormatNV12)).error(), kInvalidMediaType));
  EXPECT_TRUE(Is(processInput(*d.tf, 0, makeSampleWithData(aus[0])->sample).error(), kTypeNotSet));
  EXPECT_TRUE(Is(getCurrentOutputType(*d.tf, 0).error(), kTypeNotSet));
  ASSERT_TRUE(d.start());
  for (const base::Bytes& au : aus) ASSERT_TRUE(d.feed(au));
  ASSERT_TRUE(d.finish(100, aus[0]));
  // The size comes from the stream, whatever the type set before it said.
  ASSERT_EQ(d.pictures.size(), 100u);
  for (const auto& p : d.pictures) {
    EXPECT_EQ(p.w, 176u);
    EXPECT_EQ(p.h, 144u);
    EXPECT_EQ(p.nv12.size(), 176u * 144 * 3 / 2);
  }
  EXPECT_EQ(getCurrentOutputType(*d.tf, 0)->frameSize().value(),
            (std::pair<std::uint32_t, std::uint32_t>{176, 144}));
  EXPECT_EQ(processOutput(*d.tf, 0).value(), nullptr);  // nothing left: no output, no error
}

TEST(MFDecoder, ConformanceStreamsDecodeToTheAgreedHashes) {
  if (auto why = fixture::wineLacksDecoder()) GTEST_SKIP() << *why;
  const fs::path dir = fixture::dir() / "openh264_res";
  const fs::path list = dir / "agreed_ffmpeg_and_openh264.sha1";
  if (!fs::exists(list)) GTEST_SKIP() << "the conformance streams are not on this machine (" << list << ")";
  const auto listed = manifest();
  const bool wine = underWine();
  std::ifstream in(list);
  std::string hash, name;
  int checked = 0;
  while (in >> hash >> name) {
    SCOPED_TRACE(name);
    const Listed& l = listed.at(name);
    Driver d;
    ASSERT_TRUE(d.tf);
    // B-frames need the reordering delay that low latency gives up.
    if (l.bFrames) (*attributes(*d.tf))->SetUINT32(kLowLatency, 0);
    ASSERT_TRUE(d.start());
    const auto aus = fixture::accessUnits(readFile(dir / name));
    ASSERT_FALSE(aus.empty());
    auto r = [&]() -> base::Result<void> {
      for (const base::Bytes& au : aus) {
        if (auto fed = d.feed(au); !fed) return fed;
      }
      return d.finish(l.frames, aus.front());
    }();
    ++checked;
    if (wine && kWineFails.contains(name)) {
      EXPECT_FALSE(r) << "wine decodes it now: take it off the list";
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // (Under wine with gstreamer1.0-libav, avdec_h264 outranks openh264dec and holds back
    // pictures that wine 8 cannot drain: fewer come out.)
    ASSERT_EQ(d.pictures.size(), l.frames);
    if (wine && l.height >= 720) {
      // Wine's pipeline turns pictures of 720 lines and more from BT.709 into BT.601 on
      // the way out: the pixels move by a step or two, the hash cannot match.
      EXPECT_NE(sha1Hex(d.pictures), hash) << "wine keeps the colours now: compare the hash";
      continue;
    }
    EXPECT_EQ(sha1Hex(d.pictures), hash);
  }
  EXPECT_GE(checked, 30);
}

TEST(MFDecoder, TheLayersDecoderGivesAPicturePerAccessUnit) {
  if (auto why = fixture::wineLacksDecoder()) GTEST_SKIP() << *why;
  const base::Bytes stream = readFile(fixture::dir() / "openh264_res" / "test_vd_1d.264");
  if (stream.empty()) GTEST_SKIP() << "the conformance streams are not on this machine";
  const auto aus = fixture::accessUnits(stream);
  ASSERT_EQ(aus.size(), 9u);
  Driver ref;
  ASSERT_TRUE(ref.tf);
  ASSERT_TRUE(ref.start());
  for (const base::Bytes& au : aus) ASSERT_TRUE(ref.feed(au));
  ASSERT_TRUE(ref.finish(9, aus[0]));
  ASSERT_EQ(ref.pictures.size(), 9u);

  auto dec = NewDecoder({}, 0, 0);
  ASSERT_TRUE(dec) << dec.error().text();
  EXPECT_FALSE((*dec)->Name().empty());
  base::Bytes want;
  for (std::size_t i = 0; i < aus.size(); ++i) {
    auto pic = (*dec)->Decode(aus[i]);
    ASSERT_TRUE(pic) << pic.error().text();
    ASSERT_TRUE(*pic) << "no picture for access unit " << i;
    ASSERT_EQ((*pic)->Width, 320);
    ASSERT_EQ((*pic)->Height, 192);
    want.assign(320 * 192 * 4, 0);
    ASSERT_TRUE(yuv::NV12ToBGRA(want, ref.pictures[i].nv12, 320, 192));
    EXPECT_TRUE(std::ranges::equal((*pic)->BGRA, want)) << "picture " << i;
  }
  EXPECT_EQ((*dec)->Decoded(), 9);
}

// ---- the encoder and the sink writer ------------------------------------------------

TEST(MFEncoder, TheChoiceFollowsWhatTheSystemLists) {
  ASSERT_TRUE(Startup());
  std::size_t listed = 0;
  for (std::uint32_t flags : kEnumPasses) {
    auto list = enumerateWith(platformEnumerator(), flags, kCategoryVideoEncoder,
                              {kMediaTypeVideo, kVideoFormatNV12}, {kMediaTypeVideo, kVideoFormatH264});
    ASSERT_TRUE(list) << list.error().text();
    listed += list->size();
  }
  auto enc = NewEncoder(320, 240, 20, 500'000);
  if (listed == 0) {
    // Wine has no H.264 encoder: the session falls back to tiles on this error.
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().text(), "本机没有可用的 H.264 编码器");
    return;
  }
  ASSERT_TRUE(enc) << enc.error().text();
  base::Bytes bgra(320 * 240 * 4, 0);
  auto dec = NewDecoder((*enc)->SequenceHeader(), 320, 240);
  ASSERT_TRUE(dec) << dec.error().text();
  int pictures = 0;
  for (int i = 0; i < 10; ++i) {
    for (std::size_t p = 0; p < bgra.size(); p += 4) bgra[p] = static_cast<std::uint8_t>(p / 4 + i * 8);
    auto out = (*enc)->Encode(bgra, 320 * 4, false);
    ASSERT_TRUE(out) << out.error().text();
    if (out->data.empty()) continue;
    auto pic = (*dec)->Decode(out->data);
    ASSERT_TRUE(pic) << pic.error().text();
    if (*pic) ++pictures;
  }
  EXPECT_GT(pictures, 0);
}

TEST(MFSinkWriter, RecordsAnMP4OrSaysWhyNot) {
  ::orbivane::testing::TempDir dir;
  const fs::path path = dir.path() / "rec" / "session.mp4";
  auto rec = NewRecorder(path.string(), 320, 240, 25);
  if (!rec) {
    // Wine 8 has no sink writer for a file: recording fails at its start, with the call
    // that failed, and leaves no file behind.
    const Error* e = AsError(rec.error());
    ASSERT_NE(e, nullptr) << rec.error().text();
    EXPECT_EQ(e->Op, "MFCreateSinkWriterFromURL");
    EXPECT_EQ(rec.error().text(), named(fmt::format("MFCreateSinkWriterFromURL 失败: HRESULT 0x{:08X}", e->Code)));
    EXPECT_FALSE(fs::exists(path));
    return;
  }
  const base::Bytes pic(320 * 240 * 4, 0x80);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE((*rec)->WriteFrame(pic, 320 * 4));
  ASSERT_TRUE((*rec)->Close());
  const base::Bytes file = readFile(path);
  ASSERT_GT(file.size(), 8u);
  EXPECT_EQ(std::string(file.begin() + 4, file.begin() + 8), "ftyp");
}

}  // namespace
}  // namespace orbivane::video::mf

