// The FFmpeg backend's H.264 encoder transforms: NV12 in, H.264 (Annex B) out, one
// access unit per picture. The hardware encoders (VAAPI, NVENC, QSV) are listed only
// when their device opens on this machine; libx264 always is. The codec settings
// (ICodecAPI) map onto the encoder's options and take effect when the encoder is
// (re)opened: at SetInputType, and before the next picture after a change.
#include "video/mf/annexb.hpp"
#include "video/mf/ffmpeg.hpp"
#include "video/mf/mf.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbivane::video::mf {

namespace {

// Far beyond any screen we encode; bounds what a media type can make us allocate.
constexpr std::int64_t kMaxPixels = std::int64_t{8192} * 8192;
constexpr std::int64_t kHundredNs = 10'000'000;

using BufferRef = std::unique_ptr<AVBufferRef, BufferUnref>;

std::uint32_t statusOf(int averr) {
  if (averr == AVERROR(ENOMEM)) return kOutOfMemory;
  if (averr == AVERROR(EINVAL)) return kInvalidArg;
  return kFail;
}

bool isVideoOf(const MediaType& t, const Guid& subtype) {
  auto major = t.GetGUID(kMTMajorType);
  auto sub = t.GetGUID(kMTSubtype);
  return major && *major == kMediaTypeVideo && sub && *sub == subtype;
}

// How one FFmpeg encoder is opened and how the codec settings map onto its options.
struct Flavor {
  const char* codec;  // FFmpeg encoder name
  const char* name;   // the candidate's Name
  AVHWDeviceType device;
  bool upload;  // pictures go through the device's frames (VAAPI)
};

constexpr Flavor kX264{"libx264", "FFmpeg libx264", AV_HWDEVICE_TYPE_NONE, false};
constexpr Flavor kHardware[] = {
    {"h264_vaapi", "FFmpeg h264_vaapi", AV_HWDEVICE_TYPE_VAAPI, true},
    {"h264_nvenc", "FFmpeg h264_nvenc", AV_HWDEVICE_TYPE_CUDA, false},
    {"h264_qsv", "FFmpeg h264_qsv", AV_HWDEVICE_TYPE_QSV, false},
};

// What the codec settings and the media types asked for.
struct Settings {
  bool lowLatency = false;
  std::optional<std::uint32_t> bFrames;
  std::uint32_t rateControl = 4;  // eAVEncCommonRateControlMode_LowDelayVBR
  std::uint32_t bitrate = 0;
  std::uint32_t gop = 0;
  std::uint32_t profile = 0;  // eAVEncH264VProfile
  friend bool operator==(const Settings&, const Settings&) = default;
};

const char* profileName(std::uint32_t p, bool hardware) {
  switch (p) {
    case 66: return hardware ? "constrained_baseline" : "baseline";
    case 77: return "main";
    case 100: return "high";
    default: return nullptr;
  }
}

void setOpt(AVCodecContext& ctx, const char* key, const char* value) {
  // Options an encoder does not have are skipped: every flavour gets the same list.
  (void)av_opt_set(ctx.priv_data, key, value, 0);
}

// The encoder's options for the settings; the rate control modes of the codec
// settings become a bit rate with or without a VBV bound of one second.
void configure(AVCodecContext& ctx, const Flavor& f, const Settings& s, int fps) {
  const bool hw = f.device != AV_HWDEVICE_TYPE_NONE;
  if (const char* p = profileName(s.profile, hw)) setOpt(ctx, "profile", p);
  if (s.lowLatency) {
    // No look-ahead, no B-pictures, no frame threads: a picture's access unit comes
    // out for the picture itself.
    setOpt(ctx, "tune", hw ? "ull" : "zerolatency");
    setOpt(ctx, "zerolatency", "1");
    setOpt(ctx, "delay", "0");
    setOpt(ctx, "rc-lookahead", "0");
    setOpt(ctx, "look_ahead", "0");
    setOpt(ctx, "async_depth", "1");
    ctx.max_b_frames = 0;
  }
  if (s.bFrames) ctx.max_b_frames = static_cast<int>(std::min<std::uint32_t>(*s.bFrames, 16));
  if (!hw) {
    // Measured on 1080p screen content (bench_h264): superfast takes 13 ms a picture
    // where veryfast took 18 for 9 % fewer bytes and the same sharpness once refined;
    // libx264's own thread count (1.5 per core) made it 36 ms, a few threads do best.
    setOpt(ctx, "preset", "superfast");
    ctx.thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }
  if (s.gop > 0) ctx.gop_size = static_cast<int>(std::min<std::uint32_t>(s.gop, 100000));
  const std::int64_t rate = s.bitrate > 0 ? s.bitrate : 1'500'000;
  switch (s.rateControl) {
    case 3:  // quality
      setOpt(ctx, "crf", "23");
      setOpt(ctx, "rc_mode", "CQP");
      break;
    case 2:  // unconstrained VBR
    case 5:  // global VBR
      ctx.bit_rate = rate;
      setOpt(ctx, "rc_mode", "VBR");
      setOpt(ctx, "rc", "vbr");
      break;
    case 0:  // CBR
      ctx.bit_rate = rate;
      ctx.rc_max_rate = rate;
      ctx.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rate, INT32_MAX));
      setOpt(ctx, "rc_mode", "CBR");
      setOpt(ctx, "rc", "cbr");
      break;
    default:  // peak-constrained and low-delay VBR
      ctx.rc_max_rate = rate;
      ctx.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rate, INT32_MAX));
      if (hw) {
        ctx.bit_rate = rate;
        setOpt(ctx, "rc_mode", "VBR");
        setOpt(ctx, "rc", "vbr");
      } else {
        // Quality-driven with the peak bounded: a still screen costs next to nothing
        // instead of the whole budget, a busy one gets at most the bit rate.
        setOpt(ctx, "crf", "23");
      }
      break;
  }
  ctx.time_base = AVRational{1, fps};
  ctx.framerate = AVRational{fps, 1};
}

class H264Encoder;

// The codec settings of one encoder transform; valid while the transform lives (the
// encoder holds it only while it applies its settings).
class EncoderCodecAPI final : public CodecAPI {
 public:
  explicit EncoderCodecAPI(H264Encoder& tf) : tf_(tf) {}
  bool IsSupported(const Guid& property) override;
  HResult<void> SetValue(const Guid& property, const CodecValue& value) override;
  HResult<CodecValue> GetValue(const Guid& property) override;

 private:
  H264Encoder& tf_;
};

class H264Encoder final : public Transform {
 public:
  H264Encoder(const Flavor& flavor, BufferRef device)
      : flavor_(flavor),
        device_(std::move(device)),
        attrs_(std::make_shared<Attributes>()),
        frame_(av_frame_alloc()),
        pkt_(av_packet_alloc()) {
    attrs_->SetString(kFriendlyNameAttribute, flavor.name);
  }

  bool valid() const { return frame_ && pkt_; }
  Settings& settings() { return settings_; }

  std::shared_ptr<Attributes> GetAttributes() override { return attrs_; }

  HResult<OutputStreamInfo> GetOutputStreamInfo(std::uint32_t stream) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    // Access units vary in size; the transform hands out samples of their length.
    return OutputStreamInfo{kOutputWholeSamples | kOutputSingleSamplePerBuffer | kOutputProvidesSamples, 0,
                            0};
  }

  HResult<void> SetOutputType(std::uint32_t stream, const MediaType& type) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!isVideoOf(type, kVideoFormatH264)) return hr(kInvalidMediaType);
    auto size = type.frameSize();
    if (!size || size->first < 2 || size->second < 2 || size->first % 2 != 0 || size->second % 2 != 0 ||
        static_cast<std::int64_t>(size->first) * size->second > kMaxPixels)
      return hr(kInvalidMediaType);
    int fps = 30;
    if (auto rate = type.GetUINT64(kMTFrameRate); rate) {
      const auto num = static_cast<std::uint32_t>(*rate >> 32), den = static_cast<std::uint32_t>(*rate);
      if (num == 0 || den == 0 || num / den == 0 || num / den > 1000) return hr(kInvalidMediaType);
      fps = static_cast<int>(num / den);
    }
    ctx_.reset();
    inputSet_ = false;
    w_ = static_cast<int>(size->first);
    h_ = static_cast<int>(size->second);
    fps_ = fps;
    if (auto b = type.GetUINT32(kMTAvgBitrate); b) settings_.bitrate = *b;
    if (auto p = type.GetUINT32(kMTMpeg2Profile); p) settings_.profile = *p;
    output_ = type;
    output_->DeleteItem(kMTMpegSequenceHeader);
    return {};
  }

  HResult<void> SetInputType(std::uint32_t stream, const MediaType& type) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!output_) return hr(kTypeNotSet);
    if (!isVideoOf(type, kVideoFormatNV12)) return hr(kInvalidMediaType);
    auto size = type.frameSize();
    if (!size || static_cast<int>(size->first) != w_ || static_cast<int>(size->second) != h_)
      return hr(kInvalidMediaType);
    inputSet_ = false;
    if (auto r = open(); !r) return r;
    inputSet_ = true;
    return {};
  }

  HResult<MediaType> GetOutputAvailableType(std::uint32_t stream, std::uint32_t index) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (index > 0) return hr(kNoMoreTypes);
    return videoType(kVideoFormatH264);
  }

  HResult<MediaType> GetOutputCurrentType(std::uint32_t stream) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!output_) return hr(kTypeNotSet);
    return *output_;
  }

  HResult<void> ProcessMessage(std::uint32_t message, std::uintptr_t) override {
    switch (message) {
      case kMessageNotifyBeginStreaming:
      case kMessageNotifyStartOfStream:
        if (inputSet_ && opened_ != effective()) return open();
        return {};
      case kMessageCommandFlush:
        if (inputSet_) return open();
        return {};
      case kMessageCommandDrain:
        if (!ctx_ || draining_) return {};
        if (int ret = avcodec_send_frame(ctx_.get(), nullptr); ret < 0 && ret != AVERROR_EOF)
          return hr(statusOf(ret));
        draining_ = true;
        return {};
      default: return {};
    }
  }

  HResult<void> ProcessInput(std::uint32_t stream, const SamplePtr& sample) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!inputSet_ || !ctx_) return hr(kTypeNotSet);
    if (!sample) return hr(kInvalidArg);
    if (pending_ || draining_) return hr(kNotAccepting);
    // Settings changed while streaming (a new bit rate, say) apply from this picture on.
    if (opened_ != effective()) {
      if (auto r = open(); !r) return r;
    }
    BufferPtr buf = sample->ConvertToContiguousBuffer();
    const std::size_t need = static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_) * 3 / 2;
    if (!buf || buf->curLength() < need) return hr(kInvalidArg);
    if (auto r = fill(buf->bytes()); !r) return r;
    const std::int64_t t = sample->SampleTime().value_or(next_);
    // Frame numbers in 1/fps; pictures must not share one.
    std::int64_t pts = av_rescale_q(t, AVRational{1, static_cast<int>(kHundredNs)}, ctx_->time_base);
    if (havePts_ && pts <= lastPts_) pts = lastPts_ + 1;
    lastPts_ = pts;
    havePts_ = true;
    next_ = t + sample->SampleDuration().value_or(kHundredNs / fps_);
    AVFrame* in = upload_ ? upload_.get() : frame_.get();
    if (upload_) {
      av_frame_unref(upload_.get());
      if (int ret = av_hwframe_get_buffer(ctx_->hw_frames_ctx, upload_.get(), 0); ret < 0)
        return hr(statusOf(ret));
      if (int ret = av_hwframe_transfer_data(upload_.get(), frame_.get(), 0); ret < 0)
        return hr(statusOf(ret));
    }
    in->pts = pts;
    int ret = avcodec_send_frame(ctx_.get(), in);
    if (ret == AVERROR(EAGAIN)) {
      if (auto r = receive(); !r) return r;
      return hr(kNotAccepting);
    }
    if (ret < 0) return hr(statusOf(ret));
    return receive();
  }

  HResult<void> ProcessOutput(std::uint32_t, OutputDataBuffer& out) override {
    if (out.StreamID != 0) return hr(kInvalidStreamNumber);
    if (!inputSet_ || !ctx_) return hr(kTypeNotSet);
    if (!pending_) {
      if (auto r = receive(); !r) return r;
    }
    if (!pending_) return hr(kNeedMoreInput);
    pending_ = false;
    auto s = makeSampleWithData({pkt_->data, static_cast<std::size_t>(pkt_->size)});
    const AVRational tb = ctx_->time_base;
    const std::int64_t pts = pkt_->pts, dur = pkt_->duration;
    av_packet_unref(pkt_.get());
    if (!s) return hr(kOutOfMemory);
    if (pts != AV_NOPTS_VALUE)
      s->sample->SetSampleTime(av_rescale_q(pts, tb, {1, static_cast<int>(kHundredNs)}));
    s->sample->SetSampleDuration(dur > 0 ? av_rescale_q(dur, tb, {1, static_cast<int>(kHundredNs)})
                                         : kHundredNs / fps_);
    out.Sample = std::move(s->sample);
    return {};
  }

  HResult<std::shared_ptr<CodecAPI>> QueryCodecAPI() override {
    return std::shared_ptr<CodecAPI>(std::make_shared<EncoderCodecAPI>(*this));
  }

 private:
  // The settings in force once MF_LOW_LATENCY is taken into account.
  Settings effective() const {
    Settings s = settings_;
    if (auto low = attrs_->GetUINT32(kLowLatency); low && *low != 0) s.lowLatency = true;
    return s;
  }

  HResult<void> open() {
    const AVCodec* codec = avcodec_find_encoder_by_name(flavor_.codec);
    if (codec == nullptr || !valid()) return hr(kFail);
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return hr(kOutOfMemory);
    const Settings s = effective();
    ctx->width = w_;
    ctx->height = h_;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;  // BT.601, as the NV12 conversion writes it
    ctx->color_range = AVCOL_RANGE_MPEG;
    // The parameter sets come both as extradata (the output type's sequence header)
    // and in front of every keyframe.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    configure(*ctx, flavor_, s, fps_);
    setOpt(*ctx, "x264-params", "repeat-headers=1");
    std::unique_ptr<AVFrame, FrameFree> upload;
    if (flavor_.upload) {
      BufferRef frames(av_hwframe_ctx_alloc(device_.get()));
      if (!frames) return hr(kOutOfMemory);
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = w_;
      fc->height = h_;
      fc->initial_pool_size = 4;
      if (int ret = av_hwframe_ctx_init(frames.get()); ret < 0) return hr(statusOf(ret));
      ctx->pix_fmt = AV_PIX_FMT_VAAPI;
      ctx->hw_frames_ctx = av_buffer_ref(frames.get());
      upload.reset(av_frame_alloc());
      if (!upload) return hr(kOutOfMemory);
    } else if (device_) {
      ctx->hw_device_ctx = av_buffer_ref(device_.get());
    }
    if (int ret = avcodec_open2(ctx.get(), codec, nullptr); ret < 0) return hr(statusOf(ret));

    av_frame_unref(frame_.get());
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = w_;
    frame_->height = h_;
    if (int ret = av_frame_get_buffer(frame_.get(), 0); ret < 0) return hr(statusOf(ret));
    ctx_ = std::move(ctx);
    upload_ = std::move(upload);
    opened_ = s;
    pending_ = draining_ = false;
    av_packet_unref(pkt_.get());
    if (ctx_->extradata_size > 0) {
      if (auto ps = parameterSets({ctx_->extradata, static_cast<std::size_t>(ctx_->extradata_size)}))
        output_->SetBlob(kMTMpegSequenceHeader, *ps);
    }
    return {};
  }

  HResult<void> fill(std::span<const std::uint8_t> nv12) {
    if (int ret = av_frame_make_writable(frame_.get()); ret < 0) return hr(statusOf(ret));
    const auto w = static_cast<std::size_t>(w_);
    const std::uint8_t* src = nv12.data();
    for (int y = 0; y < h_; ++y, src += w)
      std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0], src, w);
    for (int y = 0; y < h_ / 2; ++y, src += w)
      std::memcpy(frame_->data[1] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[1], src, w);
    return {};
  }

  HResult<void> receive() {
    const int ret = avcodec_receive_packet(ctx_.get(), pkt_.get());
    if (ret == 0) {
      pending_ = true;
      return {};
    }
    if (ret == AVERROR(EAGAIN)) return {};
    if (ret == AVERROR_EOF) {
      // The drain is over; a fresh encoder takes pictures again.
      draining_ = false;
      return open();
    }
    return hr(statusOf(ret));
  }

  friend class EncoderCodecAPI;

  const Flavor& flavor_;
  BufferRef device_;  // the hardware device, or none for libx264
  std::shared_ptr<Attributes> attrs_;
  std::unique_ptr<AVFrame, FrameFree> frame_;   // the picture in system memory
  std::unique_ptr<AVFrame, FrameFree> upload_;  // its copy on the device (VAAPI)
  std::unique_ptr<AVPacket, PacketFree> pkt_;
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx_;
  std::optional<MediaType> output_;
  Settings settings_;
  std::optional<Settings> opened_;  // what ctx_ was opened with
  bool inputSet_ = false;
  bool pending_ = false;  // pkt_ holds an access unit not yet taken
  bool draining_ = false;
  int w_ = 0, h_ = 0, fps_ = 30;
  std::int64_t lastPts_ = 0, next_ = 0;
  bool havePts_ = false;
};

bool EncoderCodecAPI::IsSupported(const Guid& p) {
  return p == kLowLatency || p == kAVEncCommonLowLatency || p == kAVEncMPVDefaultBPictureCount ||
         p == kAVEncCommonRateControlMode || p == kAVEncCommonMeanBitRate || p == kAVEncMPVGOPSize;
}

HResult<void> EncoderCodecAPI::SetValue(const Guid& p, const CodecValue& v) {
  Settings& s = tf_.settings();
  if (p == kLowLatency || p == kAVEncCommonLowLatency) {
    const bool* b = std::get_if<bool>(&v);
    if (b == nullptr) return hr(kInvalidArg);
    s.lowLatency = *b;
    return {};
  }
  const std::uint32_t* n = std::get_if<std::uint32_t>(&v);
  if (n == nullptr) return hr(kInvalidArg);
  if (p == kAVEncMPVDefaultBPictureCount) {
    s.bFrames = *n;
  } else if (p == kAVEncCommonRateControlMode) {
    if (*n > 6) return hr(kInvalidArg);
    s.rateControl = *n;
  } else if (p == kAVEncCommonMeanBitRate) {
    if (*n == 0) return hr(kInvalidArg);
    s.bitrate = *n;
  } else if (p == kAVEncMPVGOPSize) {
    s.gop = *n;
  } else {
    return hr(kNotImplemented);
  }
  return {};
}

HResult<CodecValue> EncoderCodecAPI::GetValue(const Guid& p) {
  const Settings s = tf_.effective();
  if (p == kLowLatency || p == kAVEncCommonLowLatency) return CodecValue{s.lowLatency};
  if (p == kAVEncMPVDefaultBPictureCount) return CodecValue{s.lowLatency ? 0u : s.bFrames.value_or(0)};
  if (p == kAVEncCommonRateControlMode) return CodecValue{s.rateControl};
  if (p == kAVEncCommonMeanBitRate) return CodecValue{s.bitrate};
  if (p == kAVEncMPVGOPSize) return CodecValue{s.gop};
  return hr(kNotImplemented);
}

class EncoderActivate final : public Activate {
 public:
  explicit EncoderActivate(const Flavor& f) : flavor_(f) {}
  HResult<TransformPtr> ActivateObject() override {
    BufferRef device;
    if (flavor_.device != AV_HWDEVICE_TYPE_NONE) {
      AVBufferRef* d = nullptr;
      if (av_hwdevice_ctx_create(&d, flavor_.device, nullptr, nullptr, 0) < 0) return hr(kFail);
      device.reset(d);
    }
    auto tf = std::make_unique<H264Encoder>(flavor_, std::move(device));
    if (!tf->valid()) return hr(kOutOfMemory);
    return TransformPtr(std::move(tf));
  }

 private:
  const Flavor& flavor_;
};

// True when the device of a hardware encoder opens here; asked once per process.
bool deviceOpens(AVHWDeviceType type) {
  AVBufferRef* d = nullptr;
  if (av_hwdevice_ctx_create(&d, type, nullptr, nullptr, 0) < 0) return false;
  av_buffer_unref(&d);
  return true;
}

const std::vector<const Flavor*>& usableHardware() {
  static const std::vector<const Flavor*> list = [] {
    std::vector<const Flavor*> out;
    for (const Flavor& f : kHardware) {
      if (avcodec_find_encoder_by_name(f.codec) != nullptr && deviceOpens(f.device)) out.push_back(&f);
    }
    return out;
  }();
  return list;
}

}  // namespace

// The encoder candidates of one enumeration pass: the usable hardware encoders when the
// pass asks for hardware, then libx264.
std::vector<Candidate> ffmpegEncoderCandidates(std::uint32_t flags) {
  std::vector<Candidate> list;
  if ((flags & kEnumHardware) != 0) {
    for (const Flavor* f : usableHardware())
      list.push_back(Candidate{f->name, true, std::make_unique<EncoderActivate>(*f)});
  }
  if ((flags & kEnumSyncMFT) != 0 && avcodec_find_encoder_by_name(kX264.codec) != nullptr)
    list.push_back(Candidate{kX264.name, false, std::make_unique<EncoderActivate>(kX264)});
  return list;
}

}  // namespace orbivane::video::mf
