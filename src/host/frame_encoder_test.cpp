/*
 * Checks the rate control, both encoders and the choice between them, mostly step by step. The
 * tile tests run the real codec. Most H.264 tests put a fake video encoder under h264FrameEncoder,
 * one that plays a script or one that counts calls, so the expected frames follow from the
 * wrapper's own state. pickEncoder is tried with a factory that records its arguments and fails on
 * demand, and also with the platform's real desktop.
 */
#include "host/frame_encoder.hpp"

#include "base/text.hpp"
#include "host/desktop.hpp"

#include "proto/h264.hpp"
#include "proto/proto.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/pictures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <deque>

namespace orbivane::host {
namespace {

using ::testing::HasSubstr;

// Every case starts from a new budget at quality 60. With 212500 the quality falls above that
// average, rises below 106250 and otherwise stays.
TEST(QualityBudget, FollowsTheMeasuredRate) {
  struct Case {
    const char* name;
    std::int64_t budget;
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;  // bytes, ms
    std::vector<int> want;                                     // quality after each step
  };
  // The 400 and 599 ms steps add up to 999, one short of a measurement. In the interval case two
  // halves of 100000 bytes make a rate of 200000, inside the band; the last step's bytes alone
  // would fall below half and raise the quality. In the last case the fourth average is 1210000 /
  // 4 = 302500, still over budget, so 42 drops to 36.
  const std::vector<Case> cases = {
      {"over budget lowers by 6", 212500, {{300000, 1000}, {300000, 1000}}, {54, 48}},
      {"under half raises by 2", 212500, {{50000, 1000}, {50000, 1000}, {50000, 1000}}, {62, 64, 66}},
      {"between half and budget keeps", 212500, {{150000, 1000}}, {60}},
      {"no measurement before 1000 ms", 212500, {{900000, 400}, {900000, 599}}, {60, 60}},
      {"the rate counts the whole interval", 212500, {{100000, 500}, {100000, 500}}, {60, 60}},
      {"no budget never moves", 0, {{9000000, 1000}, {1, 1000}}, {60, 60}},
      // The average covers the last four rates: one cheap second does not undo three dear ones.
      {"window of four",
       212500,
       {{400000, 1000}, {400000, 1000}, {400000, 1000}, {10000, 1000}},
       {54, 48, 42, 36}},
  };
  for (const Case& c : cases) {
    codec::Encoder enc(60, 0.35, 64, 64);
    qualityBudget budget(enc, c.budget);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(budget.observe(c.steps[i].first, c.steps[i].second), c.want[i]) << c.name << " step " << i;
    }
  }
}

// From 60, five drops of 6 reach 30 and nine rises of 2 reach 78, so twenty rounds leave plenty
// that must be held at the limit.
TEST(QualityBudget, StaysWithinItsClamps) {
  codec::Encoder enc(60, 0.35, 64, 64);
  qualityBudget low(enc, 212500);
  int q = 0;
  for (int i = 0; i < 20; ++i) q = low.observe(10'000'000, 1000);
  EXPECT_EQ(q, 30);
  EXPECT_EQ(enc.Quality(), 30);
  // A second budget on the same encoder starts from its own 60, not from the 30 the encoder was
  // left at.
  qualityBudget high(enc, 212500);
  for (int i = 0; i < 20; ++i) q = high.observe(1000, 1000);
  EXPECT_EQ(q, 78);
  EXPECT_EQ(enc.Quality(), 78);
}

TEST(JpegFrameEncoder, BudgetFromKbps) {
  struct Case {
    int kbps;
    std::int64_t bps;
  };
  for (const Case c : {Case{0, 0}, Case{2000, 212500}, Case{1000, 106250}, Case{-5, 0}}) {
    jpegFrameEncoder enc(128, 64, {.Codec = "jpeg", .BudgetKbps = c.kbps});
    EXPECT_EQ(enc.budget().budgetBps(), c.bps) << c.kbps;
  }
}

TEST(JpegFrameEncoder, StepsGiveFullThenNothingThenKeyframe) {
  const int w = 256, h = 128, stride = w * 4;
  auto px = testing::ScreenLikePicture(w, h, stride);
  jpegFrameEncoder enc(w, h, {.Codec = "jpeg", .MaxWidth = 128, .MaxHeight = 128});
  EXPECT_EQ(enc.Codec(), "jpeg");
  EXPECT_EQ(enc.TargetSize(), (std::pair{128, 64}));
  EXPECT_EQ(enc.QualityLabel(), 60);
  EXPECT_FALSE(enc.Warming());

  auto first = enc.Step(px, w, h, stride, 7, false);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  auto decoded = proto::DecodeFrame((*first)[0]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Seq, 7u);
  EXPECT_TRUE(decoded->Frame.Full);
  EXPECT_EQ(decoded->Frame.W, 128);

  // The same pixels leave nothing to encode: the step succeeds with an empty vector, which the
  // caller must tell apart from an error.
  auto same = enc.Step(px, w, h, stride, 8, false);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());

  auto forced = enc.Step(px, w, h, stride, 8, true);
  ASSERT_TRUE(forced);
  ASSERT_EQ(forced->size(), 1u);
  EXPECT_EQ(proto::FrameType((*forced)[0]), proto::TypeFullFrame);
}

// A video encoder that plays back a script of outputs.
class scriptedVideo final : public video::Encoder {
 public:
  struct Out {
    std::string au;
    bool key = false;
    bool fail = false;
  };
  explicit scriptedVideo(std::deque<Out> script, int* closes = nullptr)
      : script_(std::move(script)), closes_(closes) {}
  // Each call counts, with no guard of its own, so a repeated close by the owner would show up in
  // the number.
  void Close() override {
    if (closes_ != nullptr) ++*closes_;
  }
  base::Result<video::EncodedPicture> Encode(std::span<const std::uint8_t>, int, bool force) override {
    forced.push_back(force);
    // A finished script keeps answering with empty pictures instead of failing, which lets a test
    // run more steps than it wrote answers for.
    if (script_.empty()) return video::EncodedPicture{};
    Out o = script_.front();
    script_.pop_front();
    if (o.fail) return base::fail("编码器坏了");
    return video::EncodedPicture{.AU = base::Bytes(o.au.begin(), o.au.end()), .Key = o.key};
  }
  bool Hardware() const override { return true; }
  std::string Name() const override { return "scripted"; }
  // Must not be empty, since runSteps recognises parameter sets by a non-empty SeqHeader.
  base::Bytes SequenceHeader() const override { return {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}; }
  void SetBitrate(int) override {}
  void SetMaxSize(int w, int h) override { maxSize = {w, h}; }
  std::pair<int, int> Size() const override { return {320, 240}; }

  std::vector<bool> forced;
  std::pair<int, int> maxSize;

 private:
  std::deque<Out> script_;
  int* closes_;
};

struct StepView {
  std::string au;
  bool key;
  bool params;
};

// Runs n steps on one unchanging picture and notes what each sent, an empty au standing for no
// frame. The step index is also the sequence number, so the decoded Seq shows that a resent unit
// goes out under the current number.
std::vector<StepView> runSteps(h264FrameEncoder& enc, int n) {
  std::vector<StepView> out;
  base::Bytes px(320 * 240 * 4);
  for (int i = 0; i < n; ++i) {
    auto frames = enc.Step(px, 320, 240, 320 * 4, static_cast<std::uint32_t>(i), false);
    EXPECT_TRUE(frames);
    if (!frames || frames->empty()) {
      out.push_back({"", false, false});
      continue;
    }
    auto f = proto::DecodeH264((*frames)[0]);
    EXPECT_TRUE(f);
    EXPECT_EQ(f->Seq, static_cast<std::uint32_t>(i));
    out.push_back({std::string(f->AU.begin(), f->AU.end()), f->Key, !f->SeqHeader.empty()});
  }
  return out;
}

TEST(H264FrameEncoder, WarmupResendsAndCarriesParameterSets) {
  // Nothing at first, then one picture, then silence: during warm-up the picture goes
  // out again (not as a key frame), after it nothing does.
  std::deque<scriptedVideo::Out> script = {{"", false}, {"AU1", true}, {"AU2", false}};
  h264FrameEncoder enc(std::make_unique<scriptedVideo>(script));
  EXPECT_TRUE(enc.Warming());
  // Step 0 yields nothing and does not use up warm-up; steps 1 to 28 each send a frame and bring
  // it from 28 to 0, which leaves 29 to 39 for the silence.
  const auto steps = runSteps(enc, 40);
  EXPECT_EQ(steps[0].au, "");  // no previous access unit to resend yet
  EXPECT_EQ(steps[1].au, "AU1");
  EXPECT_TRUE(steps[1].key);
  EXPECT_TRUE(steps[1].params);
  EXPECT_EQ(steps[2].au, "AU2");
  EXPECT_FALSE(steps[2].params);
  for (int i = 3; i < 29; ++i) {
    EXPECT_EQ(steps[static_cast<std::size_t>(i)].au, "AU2") << i;
    EXPECT_FALSE(steps[static_cast<std::size_t>(i)].key);
  }
  // 28 steps produced a frame (1..28): warm-up is over.
  EXPECT_FALSE(enc.Warming());
  // These eleven still steps stay under kRefinements, so the encoder is still asked each time;
  // they are silent because its answer is empty and warm-up no longer resends.
  for (int i = 29; i < 40; ++i) EXPECT_EQ(steps[static_cast<std::size_t>(i)].au, "") << i;
}

// Counts its pictures and always gives one.
class countingEncoder final : public video::Encoder {
 public:
  explicit countingEncoder(int& n) : n_(n) {}
  void Close() override {}
  // The output is never empty, so the count rises exactly when Step gets past its stillness check.
  base::Result<video::EncodedPicture> Encode(std::span<const std::uint8_t>, int, bool) override {
    ++n_;
    return video::EncodedPicture{.AU = base::Bytes{1, 2, 3}, .Key = false};
  }
  bool Hardware() const override { return false; }
  std::string Name() const override { return "counting"; }
  base::Bytes SequenceHeader() const override { return {0, 0, 0, 1, 0x67}; }
  void SetBitrate(int) override {}
  void SetMaxSize(int, int) override {}
  std::pair<int, int> Size() const override { return {64, 32}; }

 private:
  int& n_;
};

// With the capturer's damage, stillness is told from the damaged rows alone: a change
// there starts the sharpening again, the same pixels drawn again do not.
TEST(H264FrameEncoder, StillnessFollowsTheDamage) {
  int encodes = 0;
  h264FrameEncoder enc(std::make_unique<countingEncoder>(encodes));
  base::Bytes px(64 * 32 * 4, 10);
  std::uint32_t seq = 0;
  auto step = [&](Damage damage) { ASSERT_TRUE(enc.Step(px, 64, 32, 64 * 4, seq++, false, damage)); };
  // Uses up warm-up, during which repeats leave still_ at 0; the first case therefore has all
  // fifteen refinements ahead of it.
  for (int i = 0; i < h264FrameEncoder::kWarmup; ++i) step(std::nullopt);
  // An empty list says that nothing changed, while std::nullopt says that nothing is known. Damage
  // is only a view, so both vectors must outlive the cases.
  const std::vector<codec::Rect> none, box = {{8, 8, 4, 4}};
  struct Case {
    const char* what;
    std::function<void()> draw;
    Damage damage;
    int encodes;  // of this step and 20 undamaged ones after it
  };
  // The cases build on each other, as the encoder and px carry over. A change costs its own encode
  // plus fifteen of the twenty repeats; equal pixels drawn again leave still_ at fifteen and cost
  // none. The pixel at x 60, y 30 lies outside box, so only the full comparison finds it.
  const Case cases[] = {
      {"nothing damaged: sharpened, then still", [] {}, none, h264FrameEncoder::kRefinements},
      {"a change under the damage", [&] { px[(9 * 64 + 9) * 4] = 99; }, box, 1 + h264FrameEncoder::kRefinements},
      {"the same pixels drawn again", [] {}, box, 0},
      {"a change without damage told", [&] { px[(30 * 64 + 60) * 4] = 77; }, std::nullopt,
       1 + h264FrameEncoder::kRefinements},
      {"a change, damage told again", [&] { px[(9 * 64 + 10) * 4] = 55; }, box, 1 + h264FrameEncoder::kRefinements},
  };
  for (const Case& c : cases) {
    const int before = encodes;
    c.draw();
    step(c.damage);
    for (int i = 0; i < 20; ++i) step(none);
    EXPECT_EQ(encodes - before, c.encodes) << c.what;
  }
}

// During warm-up an empty lastAU_ is enough to attach parameter sets to A, which a decoder needs
// before it can start; B finds A stored and goes without.
TEST(H264FrameEncoder, FirstAccessUnitCarriesParametersEvenWithoutKey) {
  h264FrameEncoder enc(
      std::make_unique<scriptedVideo>(std::deque<scriptedVideo::Out>{{"A", false}, {"B", false}}));
  const auto steps = runSteps(enc, 2);
  EXPECT_TRUE(steps[0].params);
  EXPECT_FALSE(steps[1].params);
}

TEST(H264FrameEncoder, ErrorsAndCloseOnce) {
  int closes = 0;
  h264FrameEncoder enc(
      std::make_unique<scriptedVideo>(std::deque<scriptedVideo::Out>{{"", false, true}}, &closes));
  base::Bytes px(320 * 240 * 4);
  auto r = enc.Step(px, 320, 240, 1280, 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "编码器坏了");
  EXPECT_EQ(enc.QualityLabel(), 0);
  EXPECT_EQ(enc.TargetSize(), (std::pair{320, 240}));
  enc.Close();
  // The first Close reset enc_, so this one returns before reaching the video encoder.
  enc.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(enc.Step(px, 320, 240, 1280, 0, false));
}

TEST(PickEncoder, ChoosesByCodecAndFallsBack) {
  struct Call {
    int w, h, fps, bitrate;
  };
  std::vector<Call> calls;
  bool fail = false;
  VideoEncoderFactory factory = [&](int w, int h, int fps,
                                    int bitrate) -> base::Result<std::unique_ptr<video::Encoder>> {
    // Recorded before the failure check, so a refused request counts as a call too.
    calls.push_back({w, h, fps, bitrate});
    if (fail) return base::fail("没有编码器");
    return std::make_unique<scriptedVideo>(std::deque<scriptedVideo::Out>{});
  };
  auto out = std::make_shared<testing::MemoryWriter>();
  logging::Logger logger(out, "");

  EXPECT_EQ(pickEncoder(640, 480, &logger, {.Codec = "jpeg", .NewVideo = factory})->Codec(), "jpeg");
  EXPECT_TRUE(calls.empty());

  // An empty Codec also means H.264. With no limits set the factory gets 20 frames a second and
  // 4000000 bits.
  EXPECT_EQ(pickEncoder(640, 480, &logger, {.Codec = "", .NewVideo = factory})->Codec(), "h264");
  EXPECT_THAT(out->text(), HasSubstr("[会话] H.264 编码已启用（scripted，硬件=true）"));
  EXPECT_EQ(pickEncoder(640, 480, &logger, {.Codec = "h264", .MaxFPS = 75, .NewVideo = factory})->Codec(),
            "h264");

  fail = true;
  EXPECT_EQ(pickEncoder(640, 480, &logger, {.Codec = "h264", .NewVideo = factory})->Codec(), "jpeg");
  EXPECT_THAT(out->text(), HasSubstr("[会话] H.264 不可用，回退分块 JPEG: 没有编码器"));

  // Three and not four: the jpeg request never reached the factory.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].fps, 20);
  EXPECT_EQ(calls[0].bitrate, 4000000);
  EXPECT_EQ(calls[1].fps, 60);
}

TEST(PickEncoder, H264RateAndSizeFromOptions) {
  std::vector<int> bitrates;
  scriptedVideo* made = nullptr;
  VideoEncoderFactory factory = [&](int, int, int,
                                    int bitrate) -> base::Result<std::unique_ptr<video::Encoder>> {
    bitrates.push_back(bitrate);
    auto v = std::make_unique<scriptedVideo>(std::deque<scriptedVideo::Out>{});
    // Moving the unique_ptr keeps the object in place, so made stays valid while enc owns it.
    made = v.get();
    return v;
  };
  auto enc = newH264FrameEncoder(
      1920, 1080, {.BudgetKbps = 1000, .MaxWidth = 1280, .MaxHeight = 720, .NewVideo = factory});
  ASSERT_TRUE(enc);
  EXPECT_EQ(bitrates, std::vector<int>{850000});
  EXPECT_EQ(made->maxSize, (std::pair{1280, 720}));
}

TEST(PickEncoder, ThePlatformDesktopsVideoEncoder) {
  auto out = std::make_shared<testing::MemoryWriter>();
  logging::Logger logger(out, "");
  std::shared_ptr<Desktop> desktop = NewDesktop();
  // The lambda holds a shared_ptr of its own, keeping the desktop alive for as long as the
  // factory. Its fourth argument arrives in bits per second, 4000000 when no budget is set.
  const EncoderOptions withDesktop{.Codec = "", .NewVideo = [desktop](int w, int h, int fps, int kbps) {
                                     return desktop->NewVideoEncoder(w, h, fps, kbps);
                                   }};
  // What this system offers decides: Linux builds have libx264; a Windows system (wine
  // too) may have no H.264 encoder, and then the session runs on tiles.
  auto direct = desktop->NewVideoEncoder(640, 480, 30, 4000000);
#ifndef _WIN32
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ((*direct)->Name(), "FFmpeg libx264");
#endif
  auto enc = pickEncoder(640, 480, &logger, withDesktop);
  EXPECT_EQ(enc->TargetSize(), (std::pair{640, 480}));
  // The encoder made directly, for the same size, tells which of the two outcomes to expect from
  // pickEncoder on this machine.
  if (direct) {
    EXPECT_EQ(enc->Codec(), "h264");
    EXPECT_THAT(out->text(),
                HasSubstr(fmt::format("[会话] H.264 编码已启用（{}，硬件={}）", (*direct)->Name(),
                                      base::bool_text((*direct)->Hardware()))));
  } else {
    EXPECT_EQ(enc->Codec(), "jpeg");
    EXPECT_THAT(out->text(), HasSubstr("[会话] H.264 不可用，回退分块 JPEG: " + direct.error().text()));
  }
  // Too small for the video encoder: tiles.
  auto tiny = pickEncoder(8, 8, &logger, withDesktop);
  // NewVideo is left empty here, which newH264FrameEncoder reports as a failure before any call.
  EXPECT_EQ(pickEncoder(640, 480, &logger, {.Codec = ""})->Codec(), "jpeg") << "no desktop, no video";
  EXPECT_EQ(tiny->Codec(), "jpeg");
  EXPECT_THAT(out->text(), HasSubstr("[会话] H.264 不可用，回退分块 JPEG: 编码尺寸过小: 8x8"));
}

TEST(FrameInterval, FromTheLimit) {
  EXPECT_EQ(clampFPS(0), 20);
  EXPECT_EQ(clampFPS(100), 60);
  EXPECT_EQ(clampFPS(30), 30);
}

}  // namespace
}  // namespace orbivane::host
