// The H.264 encoder with scripted transforms, for the paths a real encoder seldom
// takes (asynchronous transforms, refused input, self-test failures). The real
// encoders are in encoder_ffmpeg_test.cpp and backend_mf_test.cpp.
#include "video/mf/encoder.hpp"

#include "video/mf/annexb.hpp"
#include "video/mf/encoder_test_util.hpp"
#include "video/mf/fake_transform_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace orbivane::video::mf {
namespace {

// The text of a failed call of this build's backend: "<backend> <rest>".
std::string named(std::string_view rest) { return fmt::format("{} {}", BackendName(), rest); }


using testutil::Log;
using testutil::picture;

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
  bool lockedOutput = false;                // asynchronous: the output type is locked too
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
  HResult<void> SetOutputType(std::uint32_t, const MediaType&) override {
    if (script.async && script.lockedOutput && !attrs->Has(kTransformAsyncUnlock)) return hr(kAsyncLocked);
    return {};
  }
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
  EXPECT_EQ(failed.error().text(), named("GetEvent 失败: HRESULT 0x80004005"));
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

TEST(ScriptedEncoder, AsynchronousTransformLockedFromItsOutputTypeIsUnlockedThere) {
  Script s;
  s.async = true;
  s.lockedOutput = true;
  s.produce = [](int n) { return idr(n); };
  fake::Enumerator en;
  en.passes[0x45] = {scripted("locked", s, true)};
  auto e = NewEncoder(64, 64, 10, 0, fakeOptions(en));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE((*e)->Async());
  EXPECT_TRUE(s.unlocked);
  auto out = (*e)->Encode(picture(64, 64, 0), 64 * 4, false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data, idr(1));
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
  EXPECT_EQ(failed.error().text(), named("ProcessInput 失败: HRESULT 0x80070057"));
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
