#include "video/mf/decoder.hpp"

#include "video/mf/fake_transform_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace orbivane::video::mf {
namespace {

// The text of a failed call of this build's backend: "<backend> <rest>".
std::string named(std::string_view rest) { return fmt::format("{} {}", BackendName(), rest); }


// NV12 bytes of a flat grey picture of luma y.
base::Bytes flatNV12(int w, int h, std::uint8_t y) {
  base::Bytes b(static_cast<std::size_t>(w) * h * 3 / 2, 128);
  std::fill_n(b.begin(), static_cast<std::size_t>(w) * h, y);
  return b;
}

// A scripted decoder transform. Every ProcessOutput takes the next step of `outputs`:
// a status code, or bytes that it writes into the caller's sample. Steps may change
// the offered types first (a stream change). Records what was asked of it.
struct ScriptedDecoder final : fake::BaseTransform {
  struct Step {
    std::variant<std::uint32_t, base::Bytes> result;
    std::vector<MediaType> typesAfter;  // replaces the offered types when not empty
  };
  std::vector<MediaType> offered;            // GetOutputAvailableType
  std::vector<MediaType> offeredAfterInput;  // offered once the first input arrived, when not empty
  std::optional<MediaType> current;          // the output type set
  std::deque<Step> outputs;
  std::deque<std::uint32_t> inputs;  // ProcessInput codes, 0 success; success when empty
  std::uint32_t inputTypeCode = 0;
  std::vector<std::uint32_t> messages;
  std::shared_ptr<std::vector<std::uint32_t>> sink;  // a copy of messages, when set
  std::vector<MediaType> inputTypes;
  int outputTypesSet = 0;
  int inputCalls = 0;

  HResult<OutputStreamInfo> GetOutputStreamInfo(std::uint32_t) override { return OutputStreamInfo{}; }
  HResult<void> SetInputType(std::uint32_t, const MediaType& t) override {
    inputTypes.push_back(t);
    if (inputTypeCode != 0) return hr(inputTypeCode);
    return {};
  }
  HResult<void> SetOutputType(std::uint32_t, const MediaType& t) override {
    current = t;
    ++outputTypesSet;
    return {};
  }
  HResult<MediaType> GetOutputAvailableType(std::uint32_t, std::uint32_t i) override {
    if (i >= offered.size()) return hr(kNoMoreTypes);
    return offered[i];
  }
  HResult<MediaType> GetOutputCurrentType(std::uint32_t) override {
    if (!current) return hr(kTypeNotSet);
    return *current;
  }
  HResult<void> ProcessMessage(std::uint32_t m, std::uintptr_t) override {
    messages.push_back(m);
    if (sink) sink->push_back(m);
    return {};
  }
  HResult<void> ProcessInput(std::uint32_t, const SamplePtr&) override {
    ++inputCalls;
    if (!offeredAfterInput.empty()) offered = std::exchange(offeredAfterInput, {});
    const std::uint32_t code = inputs.empty() ? 0 : inputs.front();
    if (!inputs.empty()) inputs.pop_front();
    if (code != 0) return hr(code);
    return {};
  }
  HResult<void> ProcessOutput(std::uint32_t, OutputDataBuffer& out) override {
    if (outputs.empty()) return hr(kNeedMoreInput);
    Step step = std::move(outputs.front());
    outputs.pop_front();
    if (!step.typesAfter.empty()) {
      offered = std::move(step.typesAfter);
      current.reset();  // a stream change drops the output type
    }
    if (const auto* code = std::get_if<std::uint32_t>(&step.result)) return hr(*code);
    const auto& bytes = std::get<base::Bytes>(step.result);
    MediaBuffer& buf = *out.Sample->Buffers().at(0);
    if (buf.maxLength() < bytes.size()) return hr(kInsufficientBuffer);
    std::ranges::copy(bytes, buf.lock().begin());
    (void)buf.setCurLength(bytes.size());
    return {};
  }
};

MediaType nv12(std::uint32_t w, std::uint32_t h) { return videoType(kVideoFormatNV12, w, h); }

// Builds a Decoder on one scripted transform, which the test keeps a view of.
struct Fixture {
  ScriptedDecoder* tf = nullptr;
  fake::Enumerator en;
  std::vector<std::string> log;

  explicit Fixture(std::function<void(ScriptedDecoder&)> setup) {
    en.passes[0x45] = {{"scripted", false, [this, setup] {
                          auto t = std::make_unique<ScriptedDecoder>();
                          setup(*t);
                          tf = t.get();
                          return TransformPtr(std::move(t));
                        }}};
  }
  std::unique_ptr<Decoder> make(std::span<const std::uint8_t> seq, int w, int h) {
    auto d = NewDecoder(en, seq, w, h, [this](const std::string& s) { log.push_back(s); });
    EXPECT_TRUE(d) << d.error().text();
    return d ? std::move(*d) : nullptr;
  }
};

const base::Bytes kAU = {0, 0, 0, 1, 0x65, 0x88, 0x84};

TEST(MfDecoder, CreationSetsTypesAndBeginsTheStream) {
  Fixture f([](ScriptedDecoder& t) { t.offered = {nv12(32, 16)}; });
  const base::Bytes seq = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
  auto dec = f.make(seq, 32, 16);
  ASSERT_TRUE(dec);
  const MediaType& in = f.tf->inputTypes.at(0);
  EXPECT_EQ(*in.GetGUID(kMTSubtype), kVideoFormatH264);
  EXPECT_EQ(*in.blob(kMTMpegSequenceHeader), seq);
  EXPECT_EQ(*in.frameSize(), (std::pair<std::uint32_t, std::uint32_t>{32, 16}));
  EXPECT_EQ(f.tf->outputTypesSet, 1);
  EXPECT_EQ(f.tf->messages,
            (std::vector<std::uint32_t>{kMessageNotifyBeginStreaming, kMessageNotifyStartOfStream}));
  EXPECT_EQ(dec->Name(), "scripted");
  EXPECT_EQ(dec->Size(), (std::pair{32, 16}));

  // Unknown size and no header: neither attribute is written.
  Fixture g([](ScriptedDecoder& t) { t.offered = {nv12(32, 16)}; });
  auto unsized = g.make({}, 0, 0);
  ASSERT_TRUE(unsized);
  EXPECT_FALSE(g.tf->inputTypes.at(0).Has(kMTFrameSize));
  EXPECT_FALSE(g.tf->inputTypes.at(0).Has(kMTMpegSequenceHeader));
}

TEST(MfDecoder, RefusedInputTypeRejectsTheCandidate) {
  auto messages = std::make_shared<std::vector<std::uint32_t>>();  // outlives the released transform
  Fixture f([messages](ScriptedDecoder& t) {
    t.inputTypeCode = kInvalidMediaType;
    t.sink = messages;
  });
  auto dec = NewDecoder(f.en, base::Bytes{1, 2, 3}, 16, 16);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().text(),
            "设置 H.264 输入类型失败（seqHeader=3 字节）: " +
                named("SetInputType 失败: HRESULT 0xC00D36B4（媒体类型不被支持）"));
  // All passes are walked; the refused transform is released without a message.
  EXPECT_EQ(f.en.calls.size(), 3u);
  EXPECT_TRUE(messages->empty());
}

TEST(MfDecoder, TypeNotSetPicksTheOutputAndDrainsAgainInTheSameCall) {
  // No output type before the first input; the transform then asks for one.
  Fixture f([](ScriptedDecoder& t) {
    t.offeredAfterInput = {nv12(16, 16)};
    t.outputs.push_back({kTypeNotSet, {}});
    t.outputs.push_back({flatNV12(16, 16, 235), {}});
  });
  auto dec = f.make({}, 16, 16);
  ASSERT_TRUE(dec);
  ASSERT_EQ(f.log,
            (std::vector<std::string>{"[H264] 解码器初始输出类型不可用: 解码器没有提供 NV12 输出类型"}));
  EXPECT_EQ(f.tf->outputTypesSet, 0);

  auto pic = dec->Decode(kAU);
  ASSERT_TRUE(pic) << pic.error().text();
  ASSERT_TRUE(*pic);
  EXPECT_EQ((*pic)->Width, 16);
  EXPECT_EQ((*pic)->Height, 16);
  EXPECT_EQ((*pic)->BGRA.size(), 16u * 16 * 4);
  EXPECT_EQ((*pic)->BGRA[0], 255);  // limited-range white
  EXPECT_EQ(f.tf->outputTypesSet, 1);
  EXPECT_EQ(dec->Decoded(), 1);
}

TEST(MfDecoder, StreamChangeGivesThePictureOfTheNewEvenSizeInTheSameCall) {
  Fixture f([](ScriptedDecoder& t) { t.offered = {nv12(16, 16)}; });
  auto dec = f.make({}, 16, 16);
  ASSERT_TRUE(dec);
  // The new stream offers a non-NV12 type first, then an odd-sized NV12 type.
  f.tf->outputs.push_back({kStreamChange, {videoType(kVideoFormatH264, 33, 21), nv12(33, 21)}});
  f.tf->outputs.push_back({flatNV12(32, 20, 16), {}});
  auto pic = dec->Decode(kAU);
  ASSERT_TRUE(pic) << pic.error().text();
  ASSERT_TRUE(*pic);
  EXPECT_EQ((*pic)->Width, 32);
  EXPECT_EQ((*pic)->Height, 20);
  EXPECT_EQ((*pic)->BGRA.size(), 32u * 20 * 4);
  EXPECT_EQ(*f.tf->current->frameSize(), (std::pair<std::uint32_t, std::uint32_t>{33, 21}));
  EXPECT_EQ(dec->Size(), (std::pair{32, 20}));
}

TEST(MfDecoder, StreamChangeToTheSameSizeGivesNothing) {
  Fixture f([](ScriptedDecoder& t) { t.offered = {nv12(16, 16)}; });
  auto dec = f.make({}, 16, 16);
  ASSERT_TRUE(dec);
  f.tf->outputs.push_back({kStreamChange, {}});  // the output type stays set and matching
  f.tf->outputs.push_back({flatNV12(16, 16, 16), {}});
  auto pic = dec->Decode(kAU);
  ASSERT_TRUE(pic);
  EXPECT_FALSE(*pic);
  EXPECT_EQ(f.tf->outputTypesSet, 1);
}

TEST(MfDecoder, ShortOutputIsTruncationAndTheNextCallGoesOn) {
  Fixture f([](ScriptedDecoder& t) { t.offered = {nv12(16, 16)}; });
  auto dec = f.make({}, 16, 16);
  ASSERT_TRUE(dec);
  f.tf->outputs.push_back({base::Bytes(100, 16), {}});
  auto pic = dec->Decode(kAU);
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().text(), "解码输出不足一帧: 100 < 384");
  f.tf->outputs.push_back({flatNV12(16, 16, 16), {}});
  pic = dec->Decode(kAU);
  ASSERT_TRUE(pic && *pic);
  EXPECT_EQ(dec->Decoded(), 1);
}

TEST(MfDecoder, UnknownSizeTakesTheFirstNV12Type) {
  Fixture f([](ScriptedDecoder& t) {
    t.offered = {videoType(kVideoFormatH264, 8, 8), nv12(64, 48), nv12(32, 32)};
  });
  auto dec = f.make({}, 0, 0);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*f.tf->current->frameSize(), (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  EXPECT_EQ(dec->Size(), (std::pair{64, 48}));

  // A known size takes the type of that size, wherever it is in the list.
  Fixture g([](ScriptedDecoder& t) { t.offered = {nv12(64, 48), nv12(32, 32)}; });
  auto exact = g.make({}, 32, 32);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*g.tf->current->frameSize(), (std::pair<std::uint32_t, std::uint32_t>{32, 32}));
}

TEST(MfDecoder, NotAcceptingDrainsThenFeedsAgain) {
  Fixture f([](ScriptedDecoder& t) { t.offered = {nv12(16, 16)}; });
  auto dec = f.make({}, 16, 16);
  ASSERT_TRUE(dec);
  f.tf->inputs = {kNotAccepting, 0};
  f.tf->outputs.push_back({flatNV12(16, 16, 16), {}});   // held from before: dropped
  f.tf->outputs.push_back({flatNV12(16, 16, 235), {}});  // the new access unit's
  auto pic = dec->Decode(kAU);
  ASSERT_TRUE(pic) << pic.error().text();
  ASSERT_TRUE(*pic);
  EXPECT_EQ(f.tf->inputCalls, 2);
  EXPECT_EQ((*pic)->BGRA[0], 255);
  EXPECT_EQ(dec->Decoded(), 2);

  // A refusal of the second input too is returned.
  f.tf->inputs = {kNotAccepting, kNotAccepting};
  auto refused = dec->Decode(kAU);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kNotAccepting));
}

TEST(MfDecoder, OtherErrorsAreReturned) {
  Fixture f([](ScriptedDecoder& t) { t.offered = {nv12(16, 16)}; });
  auto dec = f.make({}, 16, 16);
  ASSERT_TRUE(dec);
  f.tf->outputs.push_back({kInvalidStreamData, {}});
  auto pic = dec->Decode(kAU);
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().text(), named("ProcessOutput 失败: HRESULT 0xC00D36CB"));
  f.tf->inputs = {kFail};
  EXPECT_EQ(dec->Decode(kAU).error().text(), named("ProcessInput 失败: HRESULT 0x80004005"));
}

TEST(MfDecoder, EmptyAccessUnitDoesNotTouchTheTransform) {
  Fixture f([](ScriptedDecoder& t) { t.offered = {nv12(16, 16)}; });
  auto dec = f.make({}, 16, 16);
  ASSERT_TRUE(dec);
  f.tf->outputs.push_back({flatNV12(16, 16, 16), {}});
  auto pic = dec->Decode({});
  ASSERT_TRUE(pic);
  EXPECT_FALSE(*pic);
  EXPECT_EQ(f.tf->inputCalls, 0);
  EXPECT_EQ(f.tf->outputs.size(), 1u);
  EXPECT_EQ(dec->Decoded(), 0);
}

TEST(MfDecoder, CloseTwiceEndsTheStreamOnce) {
  auto messages = std::make_shared<std::vector<std::uint32_t>>();  // outlives the transform
  Fixture f([messages](ScriptedDecoder& t) {
    t.offered = {nv12(16, 16)};
    t.sink = messages;
  });
  auto dec = f.make({}, 16, 16);
  ASSERT_TRUE(dec);
  messages->clear();
  dec->Close();
  dec->Close();
  EXPECT_EQ(*messages, (std::vector<std::uint32_t>{kMessageNotifyEndOfStream, kMessageNotifyEndStreaming}));
  auto pic = dec->Decode(kAU);
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().text(), "解码器已关闭");
}

}  // namespace
}  // namespace orbivane::video::mf
