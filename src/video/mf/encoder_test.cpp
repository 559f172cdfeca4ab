// The H.264 encoder: with real libx264 through FFmpeg (checked by FFmpeg's own tools),
// and with scripted transforms for the paths libx264 never takes (asynchronous
// transforms, refused input, self-test failures).
#include "video/mf/encoder.hpp"

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "video/mf/annexb.hpp"
#include "video/mf/fake_transform_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orbivane::video::mf {
namespace {

using ::testing::HasSubstr;

// A BGRA picture with a bright square at column x on a grey gradient.
base::Bytes picture(int w, int h, int x, int stride = 0) {
  if (stride == 0) stride = w * 4;
  base::Bytes b(static_cast<std::size_t>(stride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w; ++i) {
      std::uint8_t* p = &b[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(i) * 4];
      const bool in = i >= x && i < x + 32 && y >= 16 && y < 48;
      p[0] = in ? 240 : static_cast<std::uint8_t>(i * 255 / w);
      p[1] = in ? 60 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = in ? 30 : 128;
      p[3] = 255;
    }
  return b;
}

struct Log {
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
  bool has(const std::string& s) const { return std::ranges::find(lines, s) != lines.end(); }
};

TEST(EncoderConfig, GopAndPattern) {
  struct Case {
    int fps, seconds;
    std::uint32_t gop;
  };
  for (const Case& c :
       std::vector<Case>{{20, 2, 40}, {4, 2, 10}, {30, 0, 60}, {25, -1, 50}, {5, 1, 10}, {60, 3, 180}})
    EXPECT_EQ(gopSize(c.fps, c.seconds), c.gop) << c.fps << " fps, " << c.seconds << " s";

  base::Bytes b(3, 7);  // too short: replaced
  testPattern(b, 32, 16, 11);
  ASSERT_EQ(b.size(), 32u * 16 * 3 / 2);
  EXPECT_EQ(b[0], 210);           // (11 + 0) / 8 = 1: odd
  EXPECT_EQ(b[4], 210);           // (11 + 4) / 8 = 1
  EXPECT_EQ(b[5], 20);            // (11 + 5) / 8 = 2: even
  EXPECT_EQ(b[8 * 32 + 5], 210);  // row 8 flips the square
  EXPECT_EQ(b[32 * 16], 128);
  EXPECT_EQ(b.back(), 128);
}

TEST(H264Encoder, SizeRoundingAndDefaults) {
  auto small = NewEncoder(15, 15, 10, 100000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "编码尺寸过小: 14x14");
  EXPECT_EQ(NewEncoder(200, 1, 10, 100000).error().text(), "编码尺寸过小: 200x0");

  auto e = NewEncoder(17, 17, 0, 0);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ((*e)->Size(), std::pair(16, 16));
  EXPECT_EQ((*e)->Fps(), 20);
  EXPECT_EQ((*e)->Bitrate(), 1500000);
  const base::Bytes pic = picture(17, 17, 0);
  std::vector<std::int64_t> times;
  for (int i = 0; i < 3; ++i) {
    auto out = (*e)->Encode(pic, 17 * 4, false);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_FALSE(out->data.empty());
    times.push_back((*e)->LastOutputTime());
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 500000, 1000000}));
}

// Real libx264: the choice, the stream's shape, GOP and forced keyframes, rebuilds.
class RealEncoder : public ::testing::Test {
 protected:
  static constexpr int kW = 320, kH = 240;
  void SetUp() override {
    EncoderOptions o;
    o.log = log.func();
    auto e = NewEncoder(kW, kH, 20, 400000, o);
    ASSERT_TRUE(e) << e.error().text();
    enc = std::move(*e);
  }
  Encoded encode(int i, bool force = false) {
    auto out = enc->Encode(picture(kW, kH, (i * 3) % (kW - 32)), kW * 4, force);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : Encoded{};
  }
  Log log;
  std::unique_ptr<Encoder> enc;
};

TEST_F(RealEncoder, ChoosesLibx264AfterItsSelfTestAndStartsWithAFullKeyframe) {
  EXPECT_EQ(enc->Name(), "FFmpeg libx264");
  EXPECT_FALSE(enc->Hardware());
  EXPECT_FALSE(enc->Async());
  EXPECT_TRUE(log.has("[H264] 尝试编码器 \"FFmpeg libx264\"（硬件=false）"));
  EXPECT_TRUE(log.has("[H264]   MF_LOW_LATENCY 已写入 MFT 属性存储"));
  EXPECT_TRUE(
      log.has("[H264]   低延迟参数（设类型前）生效: [LowLatencyMode BPictureCount=0 RateControlMode "
              "MeanBitRate GOPSize]"));
  EXPECT_TRUE(
      log.has("[H264]   低延迟参数生效: [LowLatencyMode BPictureCount=0 RateControlMode MeanBitRate "
              "GOPSize]"));
  EXPECT_TRUE(std::ranges::any_of(
      log.lines, [](const std::string& l) { return l.starts_with("[H264] 自检通过: 第 0 帧开始产出（"); }));
  EXPECT_TRUE(log.has("[H264]   采用 \"FFmpeg libx264\""));

  const base::Bytes seq = enc->SequenceHeader();
  ASSERT_TRUE(hasNALType(seq, 7) && hasNALType(seq, 8));
  Encoded first = encode(0);
  EXPECT_TRUE(first.keyframe);
  EXPECT_TRUE(hasNALType(first.data, 7));
  EXPECT_TRUE(hasNALType(first.data, 8));
  EXPECT_TRUE(hasNALType(first.data, 5));
  EXPECT_EQ(parameterSets(first.data), seq);
  EXPECT_EQ(first.data[0], 0);
  Encoded second = encode(1);
  EXPECT_FALSE(second.keyframe);  // low latency: a P-picture right away, no B-pictures held back
  EXPECT_FALSE(second.data.empty());
  EXPECT_EQ(enc->Frames(), 2);
}

TEST_F(RealEncoder, KeyframesEveryTwoSecondsAndWhenForced) {
  std::vector<int> keys;
  for (int i = 0; i < 45; ++i) {
    Encoded out = encode(i);
    ASSERT_FALSE(out.data.empty()) << i;
    if (out.keyframe) keys.push_back(i);
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 40}));  // 20 fps × 2 s

  const std::int64_t before = enc->LastOutputTime();
  log.lines.clear();
  Encoded forced = encode(45, true);
  EXPECT_TRUE(forced.keyframe);
  EXPECT_TRUE(hasNALType(forced.data, 7));
  EXPECT_TRUE(hasNALType(forced.data, 5));
  EXPECT_TRUE(log.has("[H264]   采用 \"FFmpeg libx264\""));  // a full new choice
  EXPECT_EQ(enc->LastOutputTime(), before + 500000);         // time goes on across it
  EXPECT_FALSE(encode(46).keyframe);
}

TEST_F(RealEncoder, BitrateChangesRebuildOnlyForANewValue) {
  encode(0);
  encode(1);
  ASSERT_TRUE(enc->SetBitrate(400000));
  ASSERT_TRUE(enc->SetBitrate(0));
  ASSERT_TRUE(enc->SetBitrate(-5));
  EXPECT_FALSE(encode(2).keyframe);
  ASSERT_TRUE(enc->SetBitrate(800000));
  EXPECT_EQ(enc->Bitrate(), 800000);
  EXPECT_TRUE(encode(3).keyframe);
  EXPECT_FALSE(encode(4).keyframe);
  ASSERT_TRUE(enc->ForceKeyframe());
  EXPECT_TRUE(encode(5).keyframe);
}

TEST_F(RealEncoder, BadPicturesAreErrorsAndTheEncoderGoesOn) {
  const base::Bytes pic = picture(kW, kH, 0);
  EXPECT_FALSE(enc->Encode(pic, kW * 4 - 4, false));                               // stride too small
  EXPECT_FALSE(enc->Encode(std::span(pic).first(pic.size() - 1), kW * 4, false));  // short
  EXPECT_FALSE(enc->Encode({}, kW * 4, false));
  EXPECT_EQ(enc->Frames(), 0);
  auto out = enc->Encode(pic, kW * 4, false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->keyframe);
  enc->Close();
  enc->Close();
  EXPECT_EQ(enc->Encode(pic, kW * 4, false).error().text(), "编码器已关闭");
  EXPECT_EQ(enc->Encode(pic, kW * 4, true).error().text(), "编码器已关闭");
}

TEST(H264Encoder, FFmpegsOwnToolsReadOurStream) {
  constexpr int kW = 640, kH = 360, kFrames = 25;
  auto e = NewEncoder(kW, kH, 20, 1000000);
  ASSERT_TRUE(e) << e.error().text();
  ::orbivane::testing::TempDir dir;
  const auto file = dir.path() / "ours.h264";
  {
    std::ofstream f(file, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      auto out = (*e)->Encode(picture(kW, kH, i * 7, kW * 4 + 64), kW * 4 + 64, i == 12);
      ASSERT_TRUE(out) << out.error().text();
      f.write(reinterpret_cast<const char*>(out->data.data()),
              static_cast<std::streamsize>(out->data.size()));
    }
  }
  auto probe = ::orbivane::testing::run_process(
      {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,profile,width,height,nb_read_frames,r_frame_rate", "-of", "default=nw=1", "-f",
       "h264", file.string()},
      std::chrono::seconds(60));
  if (probe.exit_code == -1 && probe.out.empty()) GTEST_SKIP() << "ffprobe is needed";
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("codec_name=h264\n"));
  EXPECT_THAT(probe.out, HasSubstr("Baseline"));
  EXPECT_THAT(probe.out, HasSubstr("width=640\nheight=360\n"));
  EXPECT_THAT(probe.out, HasSubstr("r_frame_rate=20/1\n"));
  EXPECT_THAT(probe.out, HasSubstr("nb_read_frames=25\n"));
  // And a full decode without a single complaint.
  auto dec = ::orbivane::testing::run_process(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", file.string(), "-f", "null", "-"},
      std::chrono::seconds(60));
  EXPECT_EQ(dec.exit_code, 0);
  EXPECT_EQ(dec.err, "");
}

// ---- scripted transforms ------------------------------------------------------------

// What the scripted encoders do and what they saw; shared by every transform that a
// candidate's activation makes.
struct Script {
  bool async = false;
  std::function<base::Bytes(int)> produce;  // output for the n-th accepted picture (from 1)
  std::deque<std::uint32_t> inputCodes;     // ProcessInput results in turn; success when empty
  base::Bytes staleOnRefusal;               // output it holds when it refuses input
  base::Bytes seq;                          // the output type's sequence header
  std::deque<std::uint32_t> getEventCodes;  // failures GetEvent gives first
  bool unreadableEvent = false;             // one event whose type cannot be read, first
  int made = 0, inputs = 0, refusals = 0;
  bool unlocked = false;
};

struct ScriptedEvents final : EventGenerator {
  explicit ScriptedEvents(Script& s) : script(s) {}
  Script& script;
  std::deque<std::uint32_t> queue;
  HResult<MediaEvent> GetEvent(std::uint32_t flags) override {
    EXPECT_EQ(flags, kEventFlagNoWait);
    if (!script.getEventCodes.empty()) {
      const std::uint32_t code = script.getEventCodes.front();
      script.getEventCodes.pop_front();
      return hr(code);
    }
    if (std::exchange(script.unreadableEvent, false)) return MediaEvent{hr(kFail)};
    if (queue.empty()) return hr(kNoEventsAvailable);
    const std::uint32_t t = queue.front();
    queue.pop_front();
    return MediaEvent{t};
  }
};

struct ScriptedEncoder final : fake::BaseTransform {
  explicit ScriptedEncoder(Script& s) : script(s), events(std::make_shared<ScriptedEvents>(s)) {}
  Script& script;
  std::shared_ptr<Attributes> attrs = std::make_shared<Attributes>();
  std::shared_ptr<ScriptedEvents> events;
  std::deque<base::Bytes> pending;

  std::shared_ptr<Attributes> GetAttributes() override { return attrs; }
  HResult<OutputStreamInfo> GetOutputStreamInfo(std::uint32_t) override {
    return OutputStreamInfo{kOutputProvidesSamples, 0, 0};
  }
  HResult<void> SetOutputType(std::uint32_t, const MediaType&) override { return {}; }
  HResult<void> SetInputType(std::uint32_t, const MediaType&) override {
    if (script.async && !attrs->Has(kTransformAsyncUnlock)) return hr(kAsyncLocked);
    script.unlocked = script.async;
    return {};
  }
  HResult<MediaType> GetOutputCurrentType(std::uint32_t) override {
    MediaType t = videoType(kVideoFormatH264);
    if (!script.seq.empty()) t.SetBlob(kMTMpegSequenceHeader, script.seq);
    return t;
  }
  HResult<void> ProcessMessage(std::uint32_t m, std::uintptr_t) override {
    if (m == kMessageNotifyStartOfStream && script.async) events->queue.push_back(kMETransformNeedInput);
    return {};
  }
  HResult<void> ProcessInput(std::uint32_t, const SamplePtr&) override {
    const std::uint32_t code = script.inputCodes.empty() ? 0 : script.inputCodes.front();
    if (!script.inputCodes.empty()) script.inputCodes.pop_front();
    if (code != 0) {
      ++script.refusals;
      if (!script.staleOnRefusal.empty()) pending.push_back(script.staleOnRefusal);
      if (script.async) events->queue.push_back(kMETransformNeedInput);  // it asks again later
      return hr(code);
    }
    base::Bytes out = script.produce ? script.produce(++script.inputs) : base::Bytes{};
    if (!out.empty()) {
      pending.push_back(std::move(out));
      if (script.async) events->queue.push_back(kMETransformHaveOutput);
    }
    if (script.async) {
      events->queue.push_back(42);  // some other event, ignored
      events->queue.push_back(kMETransformNeedInput);
    }
    return {};
  }
  HResult<void> ProcessOutput(std::uint32_t, OutputDataBuffer& out) override {
    if (pending.empty()) return hr(kNeedMoreInput);
    auto s = makeSampleWithData(pending.front());
    pending.pop_front();
    s->sample->SetSampleTime(1234);
    out.Sample = s->sample;
    // One need-input per input and one per output: the encoder's step uses two
    // (one to feed, one that tells it the picture is done).
    if (script.async) events->queue.push_back(kMETransformNeedInput);
    return {};
  }
  HResult<std::shared_ptr<EventGenerator>> QueryEventGenerator() override {
    if (!script.async) return hr(kNoInterface);
    return std::shared_ptr<EventGenerator>(events);
  }
};

fake::Listed scripted(const std::string& name, Script& s, bool hardware = false) {
  return {name, hardware, [&s] {
            ++s.made;
            return TransformPtr(std::make_unique<ScriptedEncoder>(s));
          }};
}

const base::Bytes kSeq = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};
base::Bytes idr(int n) { return {0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(n)}; }
base::Bytes pslice(int n) { return {0, 0, 0, 1, 0x41, static_cast<std::uint8_t>(n)}; }
base::Bytes join(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

EncoderOptions fakeOptions(const fake::Enumerator& en, Log* log = nullptr, bool selfTest = false) {
  EncoderOptions o;
  o.enumerator = &en;
  o.selfTest = selfTest;
  if (log != nullptr) o.log = log->func();
  return o;
}

TEST(ScriptedEncoder, AsynchronousStepFollowsTheEventQueue) {
  Script s;
  s.async = true;
  s.produce = [](int n) { return n == 1 ? idr(n) : pslice(n); };
  fake::Enumerator en;
  en.passes[0x45] = {scripted("async", s, true)};
  Log log;
  auto e = NewEncoder(64, 64, 10, 0, fakeOptions(en, &log, true));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE((*e)->Async());
  EXPECT_TRUE((*e)->Hardware());
  EXPECT_TRUE(s.unlocked);
  EXPECT_EQ(s.made, 2);  // once for the self-test, once for real
  EXPECT_TRUE(log.has("[H264]   该编码器不支持 ICodecAPI，无法关闭前瞻（会有数帧延迟）"));
  EXPECT_TRUE(log.has("[H264] 自检通过: 第 0 帧开始产出（6 字节）"));
  const base::Bytes pic = picture(64, 64, 0);

  s.inputs = 0;
  auto first = (*e)->Encode(pic, 64 * 4, false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->keyframe);
  EXPECT_EQ(first->data, idr(1));  // no header anywhere to put in front
  EXPECT_EQ((*e)->LastOutputTime(), 1234);

  // Refused once: it is fed on the next need-input event; an unreadable event and
  // the "not found" failure count as no event.
  s.inputCodes = {kNotAccepting};
  s.getEventCodes = {0x80070490};
  s.unreadableEvent = true;
  auto second = (*e)->Encode(pic, 64 * 4, false);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->data, pslice(2));
  EXPECT_FALSE(second->keyframe);
  EXPECT_EQ(s.refusals, 1);

  // Any other GetEvent failure ends the step with it; the encoder stays usable.
  s.getEventCodes = {kFail};
  auto failed = (*e)->Encode(pic, 64 * 4, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "FFmpeg GetEvent 失败: HRESULT 0x80004005");
  EXPECT_EQ(AsError(failed.error())->Op, "GetEvent");
  EXPECT_EQ((*e)->Frames(), 2);
  auto after = (*e)->Encode(pic, 64 * 4, false);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->data.empty());
}

TEST(ScriptedEncoder, AsynchronousStepWithoutOutputReturnsNothing) {
  Script s;
  s.async = true;
  s.produce = [](int n) { return n == 1 ? idr(n) : base::Bytes{}; };
  fake::Enumerator en;
  en.passes[0x3F] = {scripted("quiet", s, true)};
  auto e = NewEncoder(64, 64, 10, 0, fakeOptions(en));
  ASSERT_TRUE(e) << e.error().text();
  const base::Bytes pic = picture(64, 64, 0);
  ASSERT_TRUE((*e)->Encode(pic, 64 * 4, false));
  auto none = (*e)->Encode(pic, 64 * 4, false);  // returns after the quiet period
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->data.empty());
  EXPECT_FALSE(none->keyframe);
}

TEST(ScriptedEncoder, SynchronousRefusalsAndHeaderPrepending) {
  int n = 0;
  Script s;
  s.produce = [&](int) {
    ++n;
    // Length-prefixed output, as some transforms give it.
    if (n == 1) return base::Bytes{0, 0, 0, 2, 0x65, 1};
    return pslice(n);
  };
  s.seq = kSeq;
  fake::Enumerator en;
  en.passes[0x41] = {scripted("sync", s)};
  auto e = NewEncoder(64, 64, 10, 0, fakeOptions(en));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ((*e)->SequenceHeader(), kSeq);
  const base::Bytes pic = picture(64, 64, 0);

  auto first = (*e)->Encode(pic, 64 * 4, false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->keyframe);
  EXPECT_EQ(first->data, join(kSeq, idr(1)));

  // Refused with output held: that stale output is dropped and the input retried.
  s.inputCodes = {kNotAccepting};
  s.staleOnRefusal = pslice(99);
  auto second = (*e)->Encode(pic, 64 * 4, false);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->data, pslice(2));

  // Refused twice: nothing this time, and no error.
  s.inputCodes = {kNotAccepting, kNotAccepting};
  s.staleOnRefusal.clear();
  auto third = (*e)->Encode(pic, 64 * 4, false);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(third->data.empty());

  // Another failure is returned as it is.
  s.inputCodes = {kInvalidArg};
  auto failed = (*e)->Encode(pic, 64 * 4, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "FFmpeg ProcessInput 失败: HRESULT 0x80070057");
}

TEST(ScriptedEncoder, HeaderFromTheStreamWhenTheTypeHasNone) {
  Script s;
  s.produce = [](int) { return join(kSeq, idr(1)); };
  fake::Enumerator en;
  en.passes[0x41] = {scripted("sync", s)};
  Log log;
  auto e = NewEncoder(64, 64, 10, 0, fakeOptions(en, &log));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE((*e)->SequenceHeader().empty());
  auto out = (*e)->Encode(picture(64, 64, 0), 64 * 4, false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data, join(kSeq, idr(1)));
  EXPECT_EQ((*e)->SequenceHeader(), kSeq);
  EXPECT_TRUE(log.has("[H264] 从码流取得 SPS/PPS: 14 字节"));
}

TEST(ScriptedEncoder, ChoiceDropsFailingCandidates) {
  Script silent, hw, good;
  silent.produce = [](int) { return base::Bytes{}; };
  hw.produce = good.produce = [](int) { return idr(1); };
  fake::Enumerator en;
  en.passes[0x45] = {scripted("hw", hw, true), scripted("silent", silent)};
  en.passes[0x41] = {scripted("good", good)};
  Log log;
  EncoderOptions o = fakeOptions(en, &log, true);
  o.cfg.skipHardware = true;
  auto e = NewEncoder(64, 64, 10, 0, o);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ((*e)->Name(), "good");
  EXPECT_EQ(hw.made, 0);
  EXPECT_EQ(silent.made, 1);  // the self-test only
  EXPECT_EQ(silent.inputs, 30);
  EXPECT_TRUE(log.has("[H264]   \"silent\" 自检失败: 编码器自检失败: 连喂 30 帧仍无输出"));
  EXPECT_EQ(en.calls, (std::vector<std::uint32_t>{0x45, 0x41}));

  // Only the silent one: its error is the result; nothing at all: the fixed text.
  fake::Enumerator onlySilent;
  onlySilent.passes[0x45] = {scripted("silent", silent)};
  EXPECT_EQ(NewEncoder(64, 64, 10, 0, fakeOptions(onlySilent, nullptr, true)).error().text(),
            "编码器自检失败: 连喂 30 帧仍无输出");
  fake::Enumerator none;
  none.passes[0x45] = {scripted("hw", hw, true)};
  EncoderOptions skipping = fakeOptions(none);
  skipping.cfg.skipHardware = true;
  EXPECT_EQ(NewEncoder(64, 64, 10, 0, skipping).error().text(), "本机没有可用的 H.264 编码器");
}

TEST(ScriptedEncoder, FailedRebuildLeavesNoTransform) {
  Script s;
  s.produce = [](int) { return idr(1); };
  fake::Enumerator en;
  en.passes[0x41] = {scripted("once", s)};
  auto e = NewEncoder(64, 64, 10, 0, fakeOptions(en));
  ASSERT_TRUE(e) << e.error().text();
  en.passes.clear();  // the next choice finds nothing
  const base::Bytes pic = picture(64, 64, 0);
  EXPECT_EQ((*e)->Encode(pic, 64 * 4, true).error().text(), "本机没有可用的 H.264 编码器");
  const int made = s.made;
  EXPECT_FALSE((*e)->Encode(pic, 64 * 4, false));
  EXPECT_EQ(s.made, made);
  EXPECT_EQ(s.inputs, 0);
}

}  // namespace
}  // namespace orbivane::video::mf
