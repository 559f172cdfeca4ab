/*
 * Checks the shared half of the transform layer: error texts and matching, attribute reads, sample
 * handling, the candidate walk and the output-buffer rule. Most tests need no real codec: scripted
 * enumerators and transforms stand in for the backend, and the results are read from what these
 * recorded. Expected texts of platform failures go through named(), so they hold for whichever
 * backend is built in, while the layer's own messages are compared literally. Tests share no
 * state, and each builds its own fakes.
 */
#include "video/mf/mf.hpp"

#include "video/mf/fake_transform_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace orbivane::video::mf {
namespace {

// The text of a failed call of this build's backend: "<backend> <rest>".
std::string named(std::string_view rest) { return fmt::format("{} {}", BackendName(), rest); }


// The suffix in full-width brackets appears just for codes that have an explanation. The last two
// rows pin the other form, where the text ends right after the eight hex digits.
TEST(MfError, TextNamesBackendOpCodeAndSuffix) {
  struct Case {
    const char* op;
    std::uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"GetOutputAvailableType", kNoMoreTypes,
       named("GetOutputAvailableType 失败: HRESULT 0xC00D36B9（没有更多可用类型）")},
      {"SetInputType", kInvalidMediaType, named("SetInputType 失败: HRESULT 0xC00D36B4（媒体类型不被支持）")},
      {"ProcessOutput", kTypeNotSet, named("ProcessOutput 失败: HRESULT 0xC00D6D60（尚未设置类型）")},
      {"ProcessOutput", kStreamChange, named("ProcessOutput 失败: HRESULT 0xC00D6D61（流格式已变化）")},
      {"ProcessInput", kNotAccepting, named("ProcessInput 失败: HRESULT 0xC00D36B5")},
      {"MFTEnumEx", 0x8000000A, named("MFTEnumEx 失败: HRESULT 0x8000000A")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error({c.op, c.code}).Text(), c.text);
    // Converting to base::Error must keep the text unchanged, since callers of the free functions
    // see that form.
    EXPECT_EQ(Error({c.op, c.code}).ToError().text(), c.text);
  }
}

TEST(MfError, IsComparesCodesOnlyAndLooksThroughWrapping) {
  EXPECT_TRUE(Is(Error{"ProcessInput", kNotAccepting}, Error{"ProcessOutput", kNotAccepting}));
  EXPECT_FALSE(Is(Error{"ProcessInput", kNotAccepting}, Error{"ProcessInput", kTypeNotSet}));

  // The outer text replaces nothing in the cause chain, so the code and Op stay reachable through
  // the wrapper.
  const base::Error wrapped = base::wrapf(Error{"SetInputType", kInvalidMediaType}.ToError(), "外层: {}");
  EXPECT_TRUE(Is(wrapped, kInvalidMediaType));
  EXPECT_FALSE(Is(wrapped, kNoMoreTypes));
  ASSERT_NE(AsError(wrapped), nullptr);
  EXPECT_EQ(AsError(wrapped)->Op, "SetInputType");
  // An error with no platform failure in its chain matches no code.
  EXPECT_FALSE(Is(base::Error("无关"), kInvalidMediaType));
}

TEST(MfAttributes, ReadsFailWithThePlatformCodes) {
  MediaType t = videoType(kVideoFormatNV12, 1366, 768);
  EXPECT_EQ(*t.GetGUID(kMTSubtype), kVideoFormatNV12);
  EXPECT_EQ(*t.frameSize(), (std::pair<std::uint32_t, std::uint32_t>{1366, 768}));
  // The width sits in the high half: 1366 is 0x556 and 768 is 0x300, so the stored value is
  // 0x0000055600000300.
  EXPECT_EQ(*t.GetUINT64(kMTFrameSize), 1366ull << 32 | 768);
  // The key exists but holds a 64-bit value, and reads do not narrow. This is a type mismatch,
  // unlike the absent key below, which gives kAttributeNotFound.
  EXPECT_TRUE(Is(t.GetUINT32(kMTFrameSize).error(), kInvalidType));
  EXPECT_EQ(t.GetUINT32(kMTFrameSize).error().text(), named("GetUINT32 失败: HRESULT 0xC00D36E7"));
  EXPECT_TRUE(Is(t.GetGUID(kMTYuvMatrix).error(), kAttributeNotFound));
  // An empty blob is a stored value, so reading it succeeds with no bytes instead of reporting a
  // missing key.
  t.SetBlob(kMTMpegSequenceHeader, {});
  EXPECT_TRUE(t.blob(kMTMpegSequenceHeader)->empty());
  EXPECT_EQ(t.attrString(kFriendlyNameAttribute), "");
  // Width and height default to 0, and then the frame size key is left out rather than stored as
  // zero.
  EXPECT_EQ(videoType(kVideoFormatH264).Has(kMTFrameSize), false);
  EXPECT_EQ(kVideoFormatNV12.String(), "{3231564E-0000-0010-8000-00AA00389B71}");
}

TEST(MfSamples, BytesInAndOut) {
  const base::Bytes data = {1, 2, 3, 4, 5};
  auto s = makeSampleWithData(data);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->buffer->maxLength(), 5u);
  EXPECT_EQ(*sampleBytes(*s->sample), data);
  EXPECT_TRUE(Is(sampleTime(*s->sample).error(), kNoSampleTimestamp));

  // A buffer of current length 0, and a sample without buffers: no bytes, no error.
  Sample empty;
  // The buffer has room for 64 bytes, but its current length starts at 0, and that length decides
  // what is read.
  empty.AddBuffer(*newMemoryBuffer(64));
  EXPECT_TRUE(sampleBytes(empty)->empty());
  EXPECT_TRUE(sampleBytes(Sample{})->empty());

  // Two buffers come out joined.
  ASSERT_TRUE(addBufferToSample(*s->sample, s->buffer));
  EXPECT_EQ(sampleBytes(*s->sample)->size(), 10u);

  // One byte past the 256 MiB limit is refused.
  EXPECT_TRUE(Is(newMemoryBuffer(kMaxBufferSize + 1).error(), kOutOfMemory));
}

TEST(MfSamples, FillSampleChecksRoomAndTotal) {
  SamplePtr sample = newSample();
  BufferPtr buf = *newMemoryBuffer(4);
  sample->AddBuffer(buf);
  // Three bytes fit a buffer of four, and the read below returns three because the refill also
  // sets the current length. Times are in 100 ns units, so 500000 is 50 ms.
  ASSERT_TRUE(fillSample(*sample, *buf, base::Bytes{9, 8, 7}, 500000, 500000));
  EXPECT_EQ(*sampleTime(*sample), 500000);
  EXPECT_EQ(*sampleBytes(*sample), (base::Bytes{9, 8, 7}));

  // Room is judged by the maximum length of 4, not by the 3 bytes left from the previous fill.
  auto tooBig = fillSample(*sample, *buf, base::Bytes(5, 0), 0, 0);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "样本缓冲不足: 需要 5，实际 4");

  // A second buffer that the refill does not own makes the total disagree.
  BufferPtr other = *newMemoryBuffer(2);
  // Without a current length the extra buffer would add nothing to the total. With it the sample
  // holds 3 + 2 = 5 bytes where 3 are expected.
  ASSERT_TRUE(other->setCurLength(2));
  sample->AddBuffer(other);
  auto odd = fillSample(*sample, *buf, base::Bytes{1, 2, 3}, 0, 0);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "样本长度异常: 期望 3，实际 5");
}

// ---- eachTransform ------------------------------------------------------------------

struct Tracked final : fake::BaseTransform {
  // Counts live instances through a counter owned by the test, which must outlive every transform.
  // A count above the expected one means a refused transform was kept.
  Tracked(std::string n, int* alive) : name(std::move(n)), alive(alive) { ++*alive; }
  ~Tracked() override { --*alive; }
  std::string name;
  int* alive;
};

TEST(MfEachTransform, RefusedCandidateIsOfferedAgainInLaterPasses) {
  int alive = 0;
  auto make = [&](const char* name) {
    return [&alive, name] { return TransformPtr(new Tracked(name, &alive)); };
  };
  fake::Enumerator en;
  // Lists are keyed by the enumeration flags of a pass. 0x45 includes the hardware bit 0x4 and
  // 0x41 does not, so "hw" is listed in the first pass alone while "sw" comes back in each one.
  en.passes[0x45] = {{"hw", true, make("hw")}, {"sw", false, make("sw")}};
  en.passes[0x41] = {{"sw", false, make("sw")}};
  en.passes[0x3F] = {{"sw", false, make("sw")}};

  std::vector<std::string> tried;
  TransformPtr kept;
  int swTries = 0;
  auto r = eachTransform(en, kCategoryVideoDecoder, {kMediaTypeVideo, kVideoFormatH264},
                         {kMediaTypeVideo, kVideoFormatNV12},
                         [&](TransformPtr tf, const std::string& name, bool hardware) -> base::Result<void> {
                           tried.push_back(name + (hardware ? "/hw" : ""));
                           // The counter moves only for "sw", because the name is tested first.
                           // The first pass refuses "hw" and "sw" (count 1), and the second pass
                           // accepts "sw" (count 2).
                           if (name == "sw" && ++swTries == 2) {
                             // Moving the pointer out is what keeps the transform alive; on a
                             // refusal it is destroyed with the callback's parameter.
                             kept = std::move(tf);
                             return {};
                           }
                           return base::fail("拒绝 " + name);
                         });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(tried, (std::vector<std::string>{"hw/hw", "sw", "sw"}));
  // Success ends the walk, so the 0x3F pass is not enumerated.
  EXPECT_EQ(en.calls, (std::vector<std::uint32_t>{0x45, 0x41}));
  EXPECT_EQ(en.types.front().first.Subtype, kVideoFormatH264);
  EXPECT_EQ(en.types.front().second.Subtype, kVideoFormatNV12);
  // The refused transforms are gone; the accepted one belongs to the caller.
  EXPECT_EQ(alive, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(static_cast<Tracked&>(*kept).name, "sw");
}

TEST(MfEachTransform, FailuresGiveTheLastError) {
  int alive = 0;
  auto refuseAll = [](TransformPtr, const std::string& name, bool) -> base::Result<void> {
    return base::fail("拒绝 " + name);
  };
  const TypeInfo in{kMediaTypeVideo, kVideoFormatH264}, out{kMediaTypeVideo, kVideoFormatNV12};

  fake::Enumerator none;
  EXPECT_EQ(eachTransform(none, kCategoryVideoDecoder, in, out, refuseAll).error().text(),
            "本机没有可用的变换器");
  // Empty passes do not stop the walk: all three are asked before the "nothing available" error is
  // given.
  EXPECT_EQ(none.calls.size(), 3u);

  fake::Enumerator refusing;
  // "a" is refused in the first pass and "b" in the last, so the error of "b" is the one reported.
  refusing.passes[0x45] = {{"a", false, [&] { return TransformPtr(new Tracked("a", &alive)); }}};
  refusing.passes[0x3F] = {{"b", false, [&] { return TransformPtr(new Tracked("b", &alive)); }}};
  EXPECT_EQ(eachTransform(refusing, kCategoryVideoDecoder, in, out, refuseAll).error().text(), "拒绝 b");
  EXPECT_EQ(alive, 0);

  fake::Enumerator broken;
  // Three different failures in turn: an activation without a transform, then two failed
  // enumerations. A failed enumeration does not end the walk, and the code of the third pass wins.
  broken.passes[0x45] = {{"a", false, [] { return TransformPtr(); }}};
  broken.failures[0x41] = kFail;
  broken.failures[0x3F] = kOutOfMemory;
  auto r = eachTransform(broken, kCategoryVideoDecoder, in, out, refuseAll);
  EXPECT_EQ(r.error().text(), named("MFTEnumEx 失败: HRESULT 0x8007000E"));

  // A factory that yields no transform counts as a failed activation, reported as kFail, and the
  // callback is not reached.
  fake::Enumerator unactivatable;
  unactivatable.passes[0x3F] = {{"a", false, [] { return TransformPtr(); }}};
  EXPECT_EQ(eachTransform(unactivatable, kCategoryVideoDecoder, in, out, refuseAll).error().text(),
            named("IMFActivate::ActivateObject 失败: HRESULT 0x80004005"));
}

// ---- processOutput ------------------------------------------------------------------

// Answers ProcessOutput with scripted codes and records the sample it was given.
struct OutputProbe final : fake::BaseTransform {
  OutputStreamInfo info;
  std::deque<std::uint32_t> codes;  // 0: success
  std::size_t givenSize = 0;
  bool givenSample = false;

  HResult<OutputStreamInfo> GetOutputStreamInfo(std::uint32_t) override { return info; }
  HResult<void> ProcessOutput(std::uint32_t, OutputDataBuffer& out) override {
    // Must be recorded before the probe supplies its own sample below, or every call would look as
    // if the caller had passed one.
    givenSample = out.Sample != nullptr;
    givenSize = givenSample ? out.Sample->Buffers().at(0)->maxLength() : 0;
    // Done even when a failing code follows, so a null result for such a code comes from
    // processOutput and not from an empty slot.
    if (!givenSample) out.Sample = newSample();  // the transform supplies one
    const std::uint32_t code = codes.empty() ? 0 : codes.front();
    if (!codes.empty()) codes.pop_front();
    if (code != 0) return hr(code);
    return {};
  }
};

// Either of the two "provides" flags makes processOutput pass no sample, whatever size is
// announced. Otherwise the buffer takes the announced size, as with 1000, or the fallback of 384
// when that size is 0.
TEST(MfProcessOutput, BufferRule) {
  struct Case {
    std::uint32_t flags, cbSize;
    bool passesSample;
    std::size_t size;
  };
  const Case cases[] = {
      {0, 0, true, 384},  // no size known: the caller's fallback
      {kOutputWholeSamples, 1000, true, 1000},
      {kOutputProvidesSamples, 1000, false, 0},
      {kOutputCanProvideSamples, 0, false, 0},
  };
  for (const Case& c : cases) {
    OutputProbe tf;
    tf.info = {c.flags, c.cbSize, 0};
    auto s = processOutput(tf, 384);
    ASSERT_TRUE(s);
    EXPECT_TRUE(*s != nullptr);
    EXPECT_EQ(tf.givenSample, c.passesSample) << c.flags;
    EXPECT_EQ(tf.givenSize, c.size) << c.flags;
  }
}

// The two "no output" codes become a successful null sample, so a caller can stop polling without
// treating it as an error. A stream change stays an error that the caller must recognise by its
// code.
TEST(MfProcessOutput, StatusCodes) {
  struct Case {
    std::uint32_t code;
    bool error;
  };
  const Case cases[] = {
      {kNeedMoreInput, false}, {kNotPossibleForCurrentOutputMediaType, false},
      {kTypeNotSet, true},     {kStreamChange, true},
      {kFail, true},
  };
  for (const Case& c : cases) {
    OutputProbe tf;
    tf.codes = {c.code};
    auto s = processOutput(tf, 16);
    ASSERT_EQ(!s, c.error) << std::hex << c.code;
    if (c.error) {
      ASSERT_NE(AsError(s.error()), nullptr);
      EXPECT_EQ(AsError(s.error())->Op, "ProcessOutput");
      EXPECT_EQ(AsError(s.error())->Code, c.code);
    } else {
      EXPECT_EQ(*s, nullptr);
    }
  }
}

TEST(MfTransform, WrappersNameTheirOperation) {
  fake::BaseTransform tf;
  EXPECT_EQ(setInputType(tf, 0, {}).error().text(), named("SetInputType 失败: HRESULT 0x80004001"));
  EXPECT_EQ(AsError(getOutputAvailableType(tf, 0, 0).error())->Op, "GetOutputAvailableType");
  // The Op follows the platform method's name, whose word order differs from that of the wrapper.
  EXPECT_EQ(AsError(getCurrentOutputType(tf, 0).error())->Op, "GetOutputCurrentType");
  EXPECT_EQ(AsError(processMessage(tf, kMessageCommandFlush).error())->Op, "ProcessMessage");
  EXPECT_EQ(AsError(queryCodecAPI(tf).error())->Code, kNoInterface);
  EXPECT_EQ(attributes(tf).error().text(), "对象没有属性接口");
}

// The once-per-process preparation must also report success to later callers.
TEST(MfStartup, RepeatedCallsSucceed) {
  ASSERT_TRUE(Startup());
  ASSERT_TRUE(Startup());
}

}  // namespace
}  // namespace orbivane::video::mf
