// The FFmpeg backend of the transform layer: FFmpeg's H.264 decoder behind the
// transform interface, with the status codes a platform decoder gives.
#include "video/mf/mf.hpp"
#include "video/mf/ffmpeg.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace orbivane::video::mf {

std::string_view BackendName() { return "FFmpeg"; }

base::Result<void> Startup() {
  // FFmpeg needs no start-up; its own console logging is turned down once, since
  // every failure reaches our callers as a status code anyway.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
  if (avcodec_version() == 0) return base::fail(base::Error("FFmpeg 不可用").with_id(ErrUnavailable));
  return {};
}

// backend_ffmpeg_encoder.cpp
std::vector<Candidate> ffmpegEncoderCandidates(std::uint32_t flags);

namespace {

constexpr std::string_view kDecoderName = "FFmpeg h264";
// The largest picture H.264 defines up to level 5.2 (4096×2304): a bound on what a
// stream can make the decoder allocate.
constexpr std::int64_t kMaxPixels = 4096 * 2304;
// Parameter sets are a few dozen bytes; anything near this is not one.
constexpr std::size_t kMaxHeader = 64 * 1024;


std::uint32_t statusOf(int averr) {
  if (averr == AVERROR_INVALIDDATA) return kInvalidStreamData;
  if (averr == AVERROR(ENOMEM)) return kOutOfMemory;
  if (averr == AVERROR(EINVAL)) return kInvalidArg;
  return kFail;
}

std::uint32_t evenUp(int n) { return static_cast<std::uint32_t>(n + (n & 1)); }

bool isVideoOf(const MediaType& t, const Guid& subtype) {
  auto major = t.GetGUID(kMTMajorType);
  auto sub = t.GetGUID(kMTSubtype);
  return major && *major == kMediaTypeVideo && sub && *sub == subtype;
}

// Writes a yuv420p frame as NV12 of w×h (the frame's size rounded up to even; the
// extra column and row repeat the last ones).
void toNV12(const AVFrame& f, std::uint32_t w, std::uint32_t h, std::uint8_t* dst) {
  const int fw = f.width, fh = f.height;
  for (std::uint32_t y = 0; y < h; ++y) {
    const int sy = std::min(static_cast<int>(y), fh - 1);
    const std::uint8_t* src = f.data[0] + static_cast<std::ptrdiff_t>(sy) * f.linesize[0];
    std::uint8_t* row = dst + static_cast<std::size_t>(y) * w;
    std::memcpy(row, src, static_cast<std::size_t>(fw));
    if (w > static_cast<std::uint32_t>(fw)) row[fw] = row[fw - 1];
  }
  std::uint8_t* uv = dst + static_cast<std::size_t>(w) * h;
  const std::uint32_t cw = w / 2, ch = h / 2;
  for (std::uint32_t y = 0; y < ch; ++y) {
    const std::uint8_t* u = f.data[1] + static_cast<std::ptrdiff_t>(y) * f.linesize[1];
    const std::uint8_t* v = f.data[2] + static_cast<std::ptrdiff_t>(y) * f.linesize[2];
    std::uint8_t* row = uv + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < cw; ++x) {
      row[2 * x] = u[x];
      row[2 * x + 1] = v[x];
    }
  }
}

// FFmpeg's h264 decoder as a synchronous decoder transform: H.264 (Annex B) in,
// NV12 out. It holds at most one decoded picture: while it does, input is refused
// with kNotAccepting. The output type must be set (again) whenever the picture size
// changes: ProcessOutput says kStreamChange and keeps the picture until then.
class H264Decoder final : public Transform {
 public:
  H264Decoder() : attrs_(std::make_shared<Attributes>()), frame_(av_frame_alloc()) {
    attrs_->SetString(kFriendlyNameAttribute, std::string(kDecoderName));
    attrs_->SetUINT32(kLowLatency, 1);
  }

  bool valid() const { return frame_ != nullptr; }

  std::shared_ptr<Attributes> GetAttributes() override { return attrs_; }

  HResult<OutputStreamInfo> GetOutputStreamInfo(std::uint32_t stream) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    OutputStreamInfo info{kOutputWholeSamples | kOutputSingleSamplePerBuffer | kOutputFixedSampleSize, 0, 0};
    if (outputSet_) info.Size = outW_ * outH_ * 3 / 2;
    return info;
  }

  HResult<void> SetInputType(std::uint32_t stream, const MediaType& type) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!isVideoOf(type, kVideoFormatH264)) return hr(kInvalidMediaType);
    std::uint32_t w = 0, h = 0;
    if (auto size = type.frameSize(); size && size->first > 0 && size->second > 0) {
      if (static_cast<std::int64_t>(size->first) * size->second > kMaxPixels) return hr(kInvalidMediaType);
      w = evenUp(static_cast<int>(size->first));
      h = evenUp(static_cast<int>(size->second));
    }
    base::Bytes seq;
    if (auto b = type.blob(kMTMpegSequenceHeader); b) seq = std::move(*b);
    // Annex B only: FFmpeg would take a header that starts with 1 for avcC and then
    // expect length prefixes in every access unit.
    if (!seq.empty() && (seq[0] != 0 || seq.size() > kMaxHeader)) return hr(kInvalidMediaType);
    inputSet_ = false;
    if (auto r = open(seq, static_cast<std::int64_t>(w) * h); !r) return r;
    inputSet_ = true;
    outputSet_ = false;
    streamW_ = w;
    streamH_ = h;
    return {};
  }

  HResult<void> SetOutputType(std::uint32_t stream, const MediaType& type) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!inputSet_) return hr(kTypeNotSet);
    if (!isVideoOf(type, kVideoFormatNV12)) return hr(kInvalidMediaType);
    std::uint32_t w = streamW_, h = streamH_;
    if (auto size = type.frameSize(); size) {
      if (streamW_ > 0 && (size->first != streamW_ || size->second != streamH_)) return hr(kInvalidMediaType);
      w = size->first;
      h = size->second;
      if (w % 2 != 0 || h % 2 != 0 || static_cast<std::int64_t>(w) * h > kMaxPixels)
        return hr(kInvalidMediaType);
    }
    outW_ = w;
    outH_ = h;
    outputSet_ = true;
    return {};
  }

  HResult<MediaType> GetOutputAvailableType(std::uint32_t stream, std::uint32_t index) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!inputSet_) return hr(kTypeNotSet);
    if (index > 0) return hr(kNoMoreTypes);
    return videoType(kVideoFormatNV12, streamW_, streamH_);
  }

  HResult<MediaType> GetOutputCurrentType(std::uint32_t stream) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!outputSet_) return hr(kTypeNotSet);
    return videoType(kVideoFormatNV12, outW_, outH_);
  }

  HResult<void> ProcessMessage(std::uint32_t message, std::uintptr_t) override {
    switch (message) {
      case kMessageCommandFlush:
        if (ctx_) avcodec_flush_buffers(ctx_.get());
        av_frame_unref(frame_.get());
        pending_ = draining_ = false;
        return {};
      case kMessageCommandDrain:
        if (!ctx_ || draining_) return {};
        if (int ret = avcodec_send_packet(ctx_.get(), nullptr); ret < 0 && ret != AVERROR_EOF)
          return hr(statusOf(ret));
        draining_ = true;
        return {};
      default: return {};
    }
  }

  HResult<void> ProcessInput(std::uint32_t stream, const SamplePtr& sample) override {
    if (stream != 0) return hr(kInvalidStreamNumber);
    if (!inputSet_) return hr(kTypeNotSet);
    if (!sample) return hr(kInvalidArg);
    if (pending_ || draining_) return hr(kNotAccepting);
    BufferPtr buf = sample->ConvertToContiguousBuffer();
    if (!buf || buf->curLength() == 0) return {};
    return send(buf->bytes(), sample->SampleTime());
  }

  HResult<void> ProcessOutput(std::uint32_t, OutputDataBuffer& out) override {
    if (out.StreamID != 0) return hr(kInvalidStreamNumber);
    if (!inputSet_ || !outputSet_) return hr(kTypeNotSet);
    if (!pending_) {
      if (auto r = receive(); !r) return r;
    }
    if (!pending_) return hr(kNeedMoreInput);
    const AVFrame& f = *frame_;
    if ((f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P) || f.width <= 0 ||
        f.height <= 0) {
      drop();  // 4:2:2, 4:4:4 and high bit depths have no NV12 form
      return hr(kInvalidMediaType);
    }
    const std::uint32_t w = evenUp(f.width), h = evenUp(f.height);
    if (w != outW_ || h != outH_) {
      outputSet_ = false;
      return hr(kStreamChange);
    }
    if (!out.Sample || out.Sample->Buffers().empty()) return hr(kInvalidArg);
    MediaBuffer& buf = *out.Sample->Buffers().front();
    const std::size_t need = static_cast<std::size_t>(w) * h * 3 / 2;
    if (buf.maxLength() < need) return hr(kInsufficientBuffer);
    toNV12(f, w, h, buf.lock().data());
    buf.unlock();
    (void)buf.setCurLength(need);
    if (f.best_effort_timestamp != AV_NOPTS_VALUE) out.Sample->SetSampleTime(f.best_effort_timestamp);
    drop();
    return {};
  }

 private:
  // A new decoder for the stream that seq (SPS and PPS, may be empty) starts; a header
  // that FFmpeg cannot read is refused.
  HResult<void> open(const base::Bytes& seq, std::int64_t pixels) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr || !frame_) return hr(kFail);
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return hr(kOutOfMemory);
    // Low latency (the default, as sessions want it; MF_LOW_LATENCY 0 turns it off):
    // a picture comes out for the access unit that carries it, which gives up the
    // reordering that B-frames need.
    // Without it the reorder depth is the stream's own (from the level when the SPS
    // does not say), known before the first picture: otherwise FFmpeg guesses it late
    // and drops the pictures that showed it was too small.
    if (auto low = attrs_->GetUINT32(kLowLatency); !low || *low != 0)
      ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    else
      ctx->strict_std_compliance = FF_COMPLIANCE_STRICT;
    // Slice threads add no delay (frame threads would hold pictures back); a few are
    // enough for the slices a low-latency encoder makes. Up to 1080p one thread is
    // quicker: waking the others cost more than they saved (bench_h264
    // BM_DecodeOrbivane: 5.7–7.9 ms a picture alone, 9.2–11.2 with four).
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = pixels > 1920 * 1080
                            ? static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u))
                            : 1;
    ctx->max_pixels = kMaxPixels;
    if (!seq.empty()) {
      ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(seq.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (ctx->extradata == nullptr) return hr(kOutOfMemory);
      std::memcpy(ctx->extradata, seq.data(), seq.size());
      ctx->extradata_size = static_cast<int>(seq.size());
    }
    // Strict while the header is read (FFmpeg only warns about a broken one), then
    // as tolerant as usual for the pictures.
    const int tolerant = ctx->err_recognition;
    ctx->err_recognition |= AV_EF_EXPLODE;
    const int ret = avcodec_open2(ctx.get(), codec, nullptr);
    ctx->err_recognition = tolerant;
    if (ret < 0) return hr(ret == AVERROR_INVALIDDATA ? kInvalidMediaType : statusOf(ret));
    ctx_ = std::move(ctx);
    av_frame_unref(frame_.get());
    pending_ = draining_ = false;
    return {};
  }

  HResult<void> send(std::span<const std::uint8_t> bytes, std::optional<std::int64_t> time) {
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!pkt || bytes.size() > kMaxBufferSize || av_new_packet(pkt.get(), static_cast<int>(bytes.size())) < 0)
      return hr(kOutOfMemory);
    std::memcpy(pkt->data, bytes.data(), bytes.size());
    if (time) pkt->pts = *time;
    int ret = avcodec_send_packet(ctx_.get(), pkt.get());
    if (ret == AVERROR(EAGAIN)) {
      // A picture is still waiting to be taken; the input is not consumed.
      if (auto r = receive(); !r) return r;
      return hr(kNotAccepting);
    }
    if (ret < 0) return hr(statusOf(ret));
    return receive();
  }

  // Takes the next decoded picture into frame_, when there is one.
  HResult<void> receive() {
    int ret = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (ret == 0) {
      pending_ = true;
      // The offered type follows the stream at once; ProcessOutput reports the change.
      if (frame_->width > 0 && frame_->height > 0) {
        streamW_ = evenUp(frame_->width);
        streamH_ = evenUp(frame_->height);
      }
      return {};
    }
    if (ret == AVERROR(EAGAIN)) return {};
    if (ret == AVERROR_EOF) {
      // The drain is complete; the decoder takes input again.
      avcodec_flush_buffers(ctx_.get());
      draining_ = false;
      return {};
    }
    return hr(statusOf(ret));
  }

  void drop() {
    av_frame_unref(frame_.get());
    pending_ = false;
  }

  std::shared_ptr<Attributes> attrs_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx_;  // made by SetInputType
  bool pending_ = false;                                   // frame_ holds a picture not yet taken
  bool draining_ = false;  // after kMessageCommandDrain, until the decoder is empty
  bool inputSet_ = false;
  bool outputSet_ = false;
  std::uint32_t streamW_ = 0, streamH_ = 0;  // the size offered (even); 0 when not known
  std::uint32_t outW_ = 0, outH_ = 0;        // the size of the output type
};

class H264DecoderActivate final : public Activate {
 public:
  HResult<TransformPtr> ActivateObject() override {
    auto tf = std::make_unique<H264Decoder>();
    if (!tf->valid()) return hr(kOutOfMemory);
    return TransformPtr(std::move(tf));
  }
};

bool matches(const TypeInfo& wanted, const Guid& subtype) {
  return (wanted.Major == kGuidNull || wanted.Major == kMediaTypeVideo) &&
         (wanted.Subtype == kGuidNull || wanted.Subtype == subtype);
}

class FFmpegEnumerator final : public Enumerator {
 public:
  HResult<std::vector<Candidate>> Enum(std::uint32_t flags, const Guid& category, const TypeInfo& input,
                                       const TypeInfo& output) const override {
    if (category == kCategoryVideoEncoder) {
      if (matches(input, kVideoFormatNV12) && matches(output, kVideoFormatH264))
        return ffmpegEncoderCandidates(flags);
      return std::vector<Candidate>{};
    }
    std::vector<Candidate> list;
    // FFmpeg's codecs are synchronous software transforms: listed in every pass that
    // asks for synchronous ones.
    if ((flags & kEnumSyncMFT) == 0) return list;
    if (category == kCategoryVideoDecoder && matches(input, kVideoFormatH264) &&
        matches(output, kVideoFormatNV12) && avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr) {
      list.push_back(Candidate{std::string(kDecoderName), false, std::make_unique<H264DecoderActivate>()});
    }
    return list;
  }
};

}  // namespace

const Enumerator& platformEnumerator() {
  static const FFmpegEnumerator en;
  return en;
}

}  // namespace orbivane::video::mf
