/*
 * Encodes BGRA pictures to H.264 with a Media Foundation style transform. open() walks the
 * enumeration passes, tries each candidate and keeps the first that setup() accepts; from then on
 * Encode() turns a picture into a ring sample, passes it to step() and completes keyframes with
 * the stored parameter sets. tf_, events_ and async_ describe the current transform and are
 * dropped together by releaseStream(), whereas the ring, pts_ and frames_ live on across rebuilds.
 * newStream_ links the two halves: setup() raises it and the first real output clears it.
 */
#include "video/mf/encoder.hpp"

#include "base/text.hpp"
#include "video/mf/annexb.hpp"
#include "yuv/yuv.hpp"

#include <chrono>
#include <optional>
#include <thread>

namespace orbivane::video::mf {

namespace {

using Clock = std::chrono::steady_clock;

// Dividing by the frame rate gives a picture's duration: 10,000,000 / 20 fps = 500,000 units, or
// 50 ms.
constexpr std::int64_t kSecond = 10'000'000;  // in sample time units (100 ns)
constexpr int kSelfTestFrames = 30;
constexpr std::uint32_t kNotFound = 0x80070490;  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
// How long an asynchronous step waits without output before it gives up; each output starts the
// wait again.
constexpr auto kAsyncQuiet = std::chrono::milliseconds(120);
constexpr auto kAsyncPoll = std::chrono::microseconds(200);
// A transform that keeps announcing output forever would hold the step; no real one
// needs this long for one picture.
constexpr auto kAsyncLimit = std::chrono::seconds(2);
// Likewise for synchronous output: far more pieces than one picture ever gives.
constexpr int kMaxPieces = 256;

// Packs two values as a media type wants them, hi in the upper half: 20 and 1 give
// 0x0000001400000001. hi is widened first because shifting a 32-bit value by 32 is undefined.
std::uint64_t pair32(std::uint32_t hi, std::uint32_t lo) { return std::uint64_t{hi} << 32 | lo; }

}  // namespace

std::uint32_t gopSize(int fps, int gopSeconds) {
  const std::int64_t s = gopSeconds < 1 ? 2 : gopSeconds;
  // Multiplied in 64 bits so that large values can't overflow, then clamped so that the cast loses
  // nothing. 4 fps × 2 s = 8 is raised to 10.
  const std::int64_t g = std::int64_t{fps} * s;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(g, 10, UINT32_MAX));
}

void testPattern(base::Bytes& buf, int w, int h, int offset) {
  const std::size_t n = yuv::NV12Size(w, h);
  // A buffer that is already large enough is reused, and bytes beyond n stay as they were.
  if (buf.size() < n) buf.assign(n, 0);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = buf.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    // The parity of column square plus row square picks the shade. With offset 11, x = 5 and y = 0
    // the sum is 16 / 8 + 0 = 2, even, so 20; on row 8 it is 3, odd, so 210.
    for (int x = 0; x < w; ++x)
      row[x] = static_cast<std::uint8_t>(20 + 190 * (((offset + x) / 8 + y / 8) % 2));
  }
  // The chroma plane starts right after the w × h luma bytes; 128 is neutral, so the picture is
  // grey.
  std::fill(
      buf.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)),
      buf.begin() + static_cast<std::ptrdiff_t>(n), 128);
}

Encoder::~Encoder() { Close(); }

// ---- choosing the transform ---------------------------------------------------------

base::Result<void> Encoder::open(bool selfTest) {
  const Enumerator& en = en_ != nullptr ? *en_ : platformEnumerator();
  // Holds the most recent failure only, so the caller sees the error of the last candidate or pass
  // that failed.
  std::optional<base::Error> last;
  for (std::uint32_t flags : kEnumPasses) {
    auto list = enumerateWith(en, flags, kCategoryVideoEncoder, {kMediaTypeVideo, kVideoFormatNV12},
                              {kMediaTypeVideo, kVideoFormatH264});
    // A failed enumeration ends just this pass; a later one may still offer an encoder.
    if (!list) {
      last = list.error();
      continue;
    }
    for (Candidate& c : *list) {
      if (c.Hardware && cfg_.skipHardware) {
        c.Release();
        continue;
      }
      logf("[H264] 尝试编码器 {}（硬件={}）", base::quote(c.Name), base::bool_text(c.Hardware));
      if (selfTest) {
        base::Result<void> r;
        if (auto tf = c.activateObject(); !tf) {
          r = base::fail(tf.error());
        } else {
          // The trial is a separate Encoder with copied settings, so the test pictures don't
          // advance this object's time stamps, ring or frame count. It needs no enumerator because
          // it never calls open().
          Encoder trial;
          trial.width_ = width_;
          trial.height_ = height_;
          trial.fps_ = fps_;
          trial.bitrate_ = bitrate_;
          trial.cfg_ = cfg_;
          trial.log_ = log_;
          trial.tf_ = std::move(*tf);
          trial.name_ = c.Name;
          trial.hardware_ = c.Hardware;
          r = trial.setup();
          if (r) r = trial.runSelfTest();
          // Ends the trial's stream and lets go of its transform before the candidate is activated
          // again below.
          trial.Close();
        }
        if (!r) {
          logf("[H264]   {} 自检失败: {}", base::quote(c.Name), r.error());
          last = r.error();
          c.Release();
          continue;
        }
      }
      // The trial owned its transform, so the one to keep is requested separately. The candidate
      // is released whether or not this works.
      auto tf = c.activateObject();
      c.Release();
      if (!tf) {
        last = tf.error();
        continue;
      }
      tf_ = std::move(*tf);
      name_ = c.Name;
      hardware_ = c.Hardware;
      if (auto r = setup(); !r) {
        logf("[H264]   {} 配置失败: {}", base::quote(c.Name), r.error());
        last = r.error();
        // Resets tf_, so that when every candidate fails Encode() finds no transform and reports
        // it instead of using a half-configured one.
        releaseStream();
        continue;
      }
      logf("[H264]   采用 {}", base::quote(name_));
      return {};
    }
  }
  if (last) return base::fail(*last);
  return base::fail("本机没有可用的 H.264 编码器");
}

// ---- setup --------------------------------------------------------------------------

base::Result<void> Encoder::setup() {
  // Phase 1 or 2 writes the settings before the media types; the check further down writes them
  // afterwards for any phase but 1. Phase 2 therefore does both.
  if (cfg_.latencyPhase == 1 || cfg_.latencyPhase == 2) {
    writeLowLatency();
    if (auto names = applyCodecSettings(); !names.empty())
      logf("[H264]   低延迟参数（设类型前）生效: {}", base::list_text(names));
  }
  // Both sides: the size, the rate, square pixels, progressive, BT.601 in full range.
  auto picture = [&](const Guid& subtype) {
    MediaType t = videoType(subtype, static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
    t.SetUINT64(kMTFrameRate, pair32(static_cast<std::uint32_t>(fps_), 1));
    t.SetUINT64(kMTPixelAspectRatio, pair32(1, 1));
    t.SetUINT32(kMTInterlaceMode, 2);      // progressive
    t.SetUINT32(kMTYuvMatrix, 2);          // BT.601
    t.SetUINT32(kMTVideoNominalRange, 1);  // 0-255
    return t;
  };
  MediaType out = picture(kVideoFormatH264);
  out.SetUINT32(kMTAvgBitrate, static_cast<std::uint32_t>(bitrate_));
  out.SetUINT32(kMTMpeg2Profile, cfg_.profile);
  MediaType in = picture(kVideoFormatNV12);

  // Encoders want the output type first: it fixes the size the input must match. An
  // asynchronous transform may refuse even that until it is unlocked.
  auto outSet = setOutputType(*tf_, 0, out);
  // Only the "locked" error leads to an unlock and a second try; any other goes on to the check
  // below.
  if (!outSet && Is(outSet.error(), kAsyncLocked)) {
    if (auto u = unlockAsync(); !u) return u;
    outSet = setOutputType(*tf_, 0, out);
  }
  if (!outSet)
    return base::fail(base::wrapf(outSet.error(), "设置 H.264 输出类型失败（{}x{}@{}，{}bps）: {}", width_,
                                  height_, fps_, bitrate_));
  if (auto r = setInputType(*tf_, 0, in); !r) {
    if (!Is(r.error(), kAsyncLocked)) return base::fail(base::wrapf(r.error(), "设置 NV12 输入类型失败: {}"));
    if (auto u = unlockAsync(); !u) return u;
    // After the unlock both types are set again from the start, output first, since the input has
    // to match it.
    if (auto o = setOutputType(*tf_, 0, out); !o) return o;
    if (auto again = setInputType(*tf_, 0, in); !again)
      return base::fail(base::wrapf(again.error(), "解锁异步后仍无法设置输入类型: {}"));
  }
  // The header is optional here: a transform may not have it yet, and Encode() looks again when
  // the first output arrives.
  if (auto t = getCurrentOutputType(*tf_, 0); t) {
    if (auto b = t->blob(kMTMpegSequenceHeader); b && !b->empty()) seqHeader_ = std::move(*b);
  }
  if (cfg_.latencyPhase != 1) {
    if (auto names = applyCodecSettings(); !names.empty())
      logf("[H264]   低延迟参数生效: {}", base::list_text(names));
  }
  if (auto r = processMessage(*tf_, kMessageNotifyBeginStreaming); !r) return r;
  // Makes Encode() treat the next non-empty output as the start of a stream, which must carry its
  // parameter sets.
  newStream_ = true;
  return processMessage(*tf_, kMessageNotifyStartOfStream);
}

// Best effort: without an attribute store the failure is logged and setup goes on.
void Encoder::writeLowLatency() {
  auto store = attributes(*tf_);
  if (!store) {
    logf("[H264]   取 MFT 属性存储失败: {}", store.error());
    return;
  }
  (*store)->SetUINT32(kLowLatency, 1);  // our attribute stores take every write
  logf("[H264]   MF_LOW_LATENCY 已写入 MFT 属性存储");
}

// Returns the names of the settings the encoder accepted, for the log. Unsupported or refused
// settings are left out and never make setup() fail.
std::vector<std::string> Encoder::applyCodecSettings() {
  std::vector<std::string> applied;
  auto api = queryCodecAPI(*tf_);
  if (!api) {
    logf("[H264]   该编码器不支持 ICodecAPI，无法关闭前瞻（会有数帧延迟）");
    return applied;
  }
  CodecAPI& c = **api;
  auto apply = [&](std::string_view name, const Guid& property, CodecValue value) {
    if (!c.IsSupported(property)) return false;
    if (auto r = c.SetValue(property, value); !r) {
      logf("[H264]   {} 设置失败: {}", name, Error{"ICodecAPI::SetValue", r.error()}.ToError());
      return false;
    }
    applied.emplace_back(name);
    return true;
  };
  // Gives nothing when the value can't be read or has another type, so callers can tell "unknown"
  // from a real answer.
  auto readBack = [&]<class T>(const Guid& property) -> std::optional<T> {
    auto v = c.GetValue(property);
    if (!v) return std::nullopt;
    if (const T* x = std::get_if<T>(&*v)) return *x;
    return std::nullopt;
  };
  if (cfg_.lowLatency) {
    const bool mode = apply("LowLatencyMode", kLowLatency, true);
    // An empty optional doesn't compare equal to false, so the warning appears only when the
    // encoder really reports false.
    if (mode && readBack.operator()<bool>(kLowLatency) == false)
      logf("[H264]   警告: LowLatencyMode 回读仍是 false，编码器忽略了它");
    // The second property is a fallback, tried only when the first was unsupported or refused.
    if (!mode && apply("EncCommonLowLatency", kAVEncCommonLowLatency, true))
      logf("[H264]   低延迟开关走了 EncCommonLowLatency 这条路径");
    apply("BPictureCount=0", kAVEncMPVDefaultBPictureCount, std::uint32_t{0});
  }
  if (cfg_.setRateCtl && apply("RateControlMode", kAVEncCommonRateControlMode, cfg_.rateControl)) {
    // An encoder may accept the call and still choose another mode, hence the read-back.
    if (auto got = readBack.operator()<std::uint32_t>(kAVEncCommonRateControlMode);
        got && *got != cfg_.rateControl)
      logf("[H264]   码率控制模式被编码器改为 {}（请求 {}）", *got, cfg_.rateControl);
  }
  apply("MeanBitRate", kAVEncCommonMeanBitRate, static_cast<std::uint32_t>(bitrate_));
  apply("GOPSize", kAVEncMPVGOPSize, gopSize(fps_, cfg_.gopSeconds));
  return applied;
}

base::Result<void> Encoder::unlockAsync() {
  auto store = attributes(*tf_);
  if (!store) return base::fail(base::wrapf(store.error(), "解锁异步 MFT 失败: {}"));
  (*store)->SetUINT32(kTransformAsyncUnlock, 1);
  auto gen = queryEventGenerator(*tf_);
  if (!gen) return base::fail(base::wrapf(gen.error(), "异步 MFT 没有事件源: {}"));
  // async_ is set only once the event source is in hand, because asyncStep() uses events_ without
  // checking it.
  events_ = std::move(*gen);
  async_ = true;
  return {};
}

// ---- the self-test and the sample ring ----------------------------------------------

base::Result<void> Encoder::runSelfTest() {
  if (nv12_.empty()) nv12_.resize(yuv::NV12Size(width_, height_));
  std::size_t total = 0;
  // An encoder may hold back its first pictures, so it gets 30 chances and passes at the first
  // byte of output.
  for (int i = 0; i < kSelfTestFrames; ++i) {
    // The pattern moves 11 pixels a picture. It repeats every 16 pixels, so 16 different pictures
    // pass before one comes back.
    testPattern(nv12_, width_, height_, i * 11);
    auto sample = nextSample();
    if (!sample) return base::fail(base::wrapf(sample.error(), "编码器自检失败: {}"));
    auto out = step(*sample);
    if (!out) return base::fail(base::wrapf(out.error(), "编码器自检失败: {}"));
    total += out->data.size();
    if (total > 0) {
      logf("[H264] 自检通过: 第 {} 帧开始产出（{} 字节）", i, total);
      return {};
    }
  }
  return base::fail(base::errorf("编码器自检失败: 连喂 {} 帧仍无输出", kSelfTestFrames));
}

base::Result<SamplePtr> Encoder::nextSample(std::span<const std::uint8_t> bgra, int stride) {
  const std::size_t size = yuv::NV12Size(width_, height_);
  // Four slots are used in turn, so a sample's memory is overwritten on the fourth call after the
  // one that returned it.
  sampleSlot& slot = ring_[static_cast<std::size_t>(ringPos_)];
  if (!slot.sample) {
    auto buf = newMemoryBuffer(size);
    if (!buf) return base::fail(buf.error());
    SamplePtr s = newSample();
    if (auto r = addBufferToSample(*s, *buf); !r) return base::fail(r.error());
    // The slot is filled only when buffer and sample are both ready; after a failure it stays
    // empty and the next use tries again.
    slot = {std::move(s), std::move(*buf)};
  }
  // Integer division: 30 fps gives 333,333. NewEncoder() keeps fps_ above zero.
  const std::int64_t duration = kSecond / fps_;
  if (bgra.empty()) {
    if (auto r = fillSample(*slot.sample, *slot.buf, nv12_, pts_, duration); !r) return base::fail(r.error());
  } else {
    std::span<std::uint8_t> mem = slot.buf->lock();
    if (mem.size() < size) {
      slot.buf->unlock();
      return base::fail(base::errorf("样本缓冲不足: 需要 {}，实际 {}", size, mem.size()));
    }
    auto converted = yuv::BGRAToNV12(mem.first(size), bgra, width_, height_, stride);
    // Unlocked before the result is checked, so that a failed conversion doesn't leave the buffer
    // locked.
    slot.buf->unlock();
    if (!converted) return base::fail(converted.error());
    if (auto r = slot.buf->setCurLength(size); !r) return base::fail(r.error());
    slot.sample->SetSampleTime(pts_);
    slot.sample->SetSampleDuration(duration);
  }
  // Slot and time advance only on success: a picture refused above uses up neither.
  ringPos_ = (ringPos_ + 1) % 4;
  pts_ += duration;
  return slot.sample;
}

// ---- encoding -----------------------------------------------------------------------

base::Result<Encoded> Encoder::Encode(std::span<const std::uint8_t> bgra, int stride, bool forceKeyframe) {
  // Must come before the forced rebuild, which would otherwise open a new transform on a closed
  // encoder.
  if (closed_) return base::fail("编码器已关闭");
  if (forceKeyframe) {
    if (auto r = rebuild(); !r) return base::fail(r.error());
  }
  if (!tf_) return base::fail("H.264 编码器重建失败，暂无可用的编码器");
  // nextSample() takes an empty span to mean the self-test picture in nv12_, so an empty picture
  // has to be refused here.
  if (bgra.empty()) return base::fail("没有画面数据");
  auto sample = nextSample(bgra, stride);
  if (!sample) return base::fail(sample.error());
  auto out = step(*sample);
  if (!out) return base::fail(out.error());
  ++frames_;
  // Returns before newStream_ is touched, so the flag waits for the first picture that yields
  // data.
  if (out->data.empty()) return Encoded{};
  if (newStream_) {
    newStream_ = false;
    // Last places to look: the output type once more, then the stream itself.
    if (seqHeader_.empty()) refreshSeqHeader();
    if (seqHeader_.empty()) {
      if (auto ps = parameterSets(out->data); ps && !ps->empty()) {
        seqHeader_ = std::move(*ps);
        logf("[H264] 从码流取得 SPS/PPS: {} 字节", seqHeader_.size());
      }
    }
    out->keyframe = true;
  }
  // NAL type 7 is the SPS. A keyframe without one gets the stored header in front: a 14-byte
  // header and a 6-byte picture become 20 bytes.
  if (out->keyframe && !hasNALType(out->data, 7) && !seqHeader_.empty()) {
    base::Bytes joined = seqHeader_;
    joined.insert(joined.end(), out->data.begin(), out->data.end());
    out->data = std::move(joined);
  }
  return out;
}

void Encoder::refreshSeqHeader() {
  auto t = getCurrentOutputType(*tf_, 0);
  if (!t) return;
  if (auto b = t->blob(kMTMpegSequenceHeader); b && !b->empty()) {
    seqHeader_ = std::move(*b);
    logf("[H264] 取得 SPS/PPS: {} 字节", seqHeader_.size());
  }
}

base::Result<Encoded> Encoder::step(const SamplePtr& sample) {
  return async_ ? asyncStep(sample) : syncStep(sample);
}

base::Result<Encoded> Encoder::syncStep(const SamplePtr& sample) {
  if (auto r = processInput(*tf_, 0, sample); !r) {
    if (!Is(r.error(), kNotAccepting)) return base::fail(r.error());
    // The transform still holds output: take it (it is stale now) and try once more.
    if (auto c = collect(); !c) return base::fail(c.error());
    // A second refusal drops this picture and counts as "no output", not as an error.
    if (auto again = processInput(*tf_, 0, sample); !again) return Encoded{};
  }
  return collect();
}

// Joins pieces until takeOne() returns an empty one; the access unit is a keyframe if any piece
// is.
base::Result<Encoded> Encoder::collect() {
  Encoded all;
  for (int i = 0; i < kMaxPieces; ++i) {
    auto piece = takeOne();
    if (!piece) return base::fail(piece.error());
    if (piece->data.empty()) break;
    all.data.insert(all.data.end(), piece->data.begin(), piece->data.end());
    all.keyframe = all.keyframe || piece->keyframe;
  }
  return all;
}

base::Result<Encoded> Encoder::takeOne() {
  auto produced = processOutput(*tf_, yuv::NV12Size(width_, height_));
  if (!produced) return base::fail(produced.error());
  // No sample means the transform has nothing to give yet, which is not an error.
  if (!*produced) return Encoded{};
  const SamplePtr s = std::move(*produced);
  auto bytes = sampleBytes(*s);
  if (!bytes) return base::fail(bytes.error());
  if (auto t = sampleTime(*s); t) lastOutPTS_ = *t;
  // Length-prefixed output becomes start codes: 00 00 00 02 65 01 turns into 00 00 00 01 65 01.
  base::Bytes annexB = toAnnexB(*bytes);
  if (annexB.empty()) return Encoded{};
  const bool key = isKeyframe(annexB);
  return Encoded{std::move(annexB), key};
}

// Feeds the sample at most once, when the transform asks for input, and gathers output until it
// asks again. Silence for kAsyncQuiet or a total of kAsyncLimit also ends the step, with whatever
// was gathered, possibly nothing.
base::Result<Encoded> Encoder::asyncStep(const SamplePtr& sample) {
  const auto start = Clock::now();
  auto deadline = start + kAsyncQuiet;
  bool fed = false;
  Encoded out;
  for (;;) {
    std::optional<std::uint32_t> type;
    auto ev = events_->GetEvent(kEventFlagNoWait);
    if (ev) {
      // An event whose type can't be read leaves type empty and is handled like an empty queue.
      if (ev->Type) type = *ev->Type;
    } else if (ev.error() != kNoEventsAvailable && ev.error() != kNotFound) {
      return base::fail(Error{"GetEvent", ev.error()}.ToError());
    }
    const auto now = Clock::now();
    if (now - start > kAsyncLimit) break;
    if (!type) {
      if (now > deadline) break;
      std::this_thread::sleep_for(kAsyncPoll);
      continue;
    }
    if (*type == kMETransformNeedInput) {
      if (!fed) {
        if (auto r = processInput(*tf_, 0, sample); r) {
          fed = true;
        } else if (!Is(r.error(), kNotAccepting)) {
          // A "not accepting" refusal leaves fed false, so the same sample is offered at the next
          // request.
          return base::fail(r.error());
        }
      } else if (!out.data.empty()) {
        // A request for input after output means this picture is finished; before any output it is
        // passed over, as output may still follow.
        break;
      }
    } else if (*type == kMETransformHaveOutput) {
      // One announcement stands for one piece, so this takes a single one instead of draining as
      // collect() does.
      auto piece = takeOne();
      if (!piece) return base::fail(piece.error());
      out.data.insert(out.data.end(), piece->data.begin(), piece->data.end());
      out.keyframe = out.keyframe || piece->keyframe;
      deadline = Clock::now() + kAsyncQuiet;
    }
  }
  return out;
}

// ---- rebuilds and closing -----------------------------------------------------------

base::Result<void> Encoder::SetBitrate(int bitrate) {
  if (bitrate <= 0 || bitrate == bitrate_) return {};
  // Stored before the rebuild because setup() reads it for the media type and the codec settings.
  bitrate_ = bitrate;
  return rebuild();
}

// The old transform goes first, so a failed open() leaves none. pts_ isn't reset, and time stamps
// continue across the change.
base::Result<void> Encoder::rebuild() {
  releaseStream();
  return open(selfTest_);
}

void Encoder::releaseStream() {
  events_.reset();
  if (tf_) {
    (void)processMessage(*tf_, kMessageNotifyEndOfStream);
    (void)processMessage(*tf_, kMessageNotifyEndStreaming);
    tf_.reset();
  }
  // The next transform counts as synchronous until setup() has to unlock it.
  async_ = false;
}

void Encoder::releaseRing() {
  for (sampleSlot& slot : ring_) slot = {};
}

void Encoder::Close() {
  if (closed_) return;
  closed_ = true;
  releaseStream();
  releaseRing();
}

base::Result<std::unique_ptr<Encoder>> NewEncoder(int width, int height, int fps, int bitrate,
                                                  EncoderOptions options) {
  if (auto r = Startup(); !r) return base::fail(r.error());
  // Clearing the lowest bit rounds down to even, as NV12 has one chroma pair per 2 × 2 pixels: 17
  // becomes 16. The size check sees the rounded values.
  const int w = width & ~1, h = height & ~1;
  if (w < 16 || h < 16) return base::fail(base::errorf("编码尺寸过小: {}x{}", w, h));
  // The constructor is private, so std::make_unique can't call it; this function is a friend.
  std::unique_ptr<Encoder> e(new Encoder());
  e->width_ = w;
  e->height_ = h;
  e->fps_ = fps > 0 ? fps : 20;
  e->bitrate_ = bitrate > 0 ? bitrate : 1'500'000;
  e->cfg_ = options.cfg;
  e->en_ = options.enumerator;
  e->selfTest_ = options.selfTest;
  e->log_ = std::move(options.log);
  if (auto r = e->open(e->selfTest_); !r) return base::fail(r.error());
  return e;
}

}  // namespace orbivane::video::mf
