// The FFmpeg backend's sink writer: libavformat muxes into the container that the file
// name asks for, libx264 encodes the one video stream (NV12 in, H.264 out) at the
// profile, bit rate and frame rate of the stream's output type. Sample times are kept
// as given (100 ns units), so pictures play when they were taken.
#include "video/mf/sink.hpp"
#include "video/mf/ffmpeg.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace orbivane::video::mf {

namespace {

constexpr std::uint32_t kInvalidRequest = 0xC00D36B2;  // MF_E_INVALIDREQUEST
constexpr std::int64_t kMaxPixels = std::int64_t{8192} * 8192;
constexpr AVRational kHundredNs{1, 10'000'000};

struct FormatFree {
  void operator()(AVFormatContext* f) const {
    if (f->pb != nullptr) avio_closep(&f->pb);
    avformat_free_context(f);
  }
};

std::uint32_t statusOf(int averr) {
  if (averr == AVERROR(ENOMEM)) return kOutOfMemory;
  if (averr == AVERROR(EINVAL)) return kInvalidArg;
  if (averr == AVERROR(EACCES) || averr == AVERROR(EPERM) || averr == AVERROR(EISDIR) ||
      averr == AVERROR(EROFS))
    return kAccessDenied;
  if (averr == AVERROR(ENOENT) || averr == AVERROR(ENOTDIR)) return kPathNotFound;
  return kFail;
}

bool isVideoOf(const MediaType& t, const Guid& subtype) {
  auto major = t.GetGUID(kMTMajorType);
  auto sub = t.GetGUID(kMTSubtype);
  return major && *major == kMediaTypeVideo && sub && *sub == subtype;
}

const char* profileName(std::uint32_t p) {
  switch (p) {
    case 66: return "baseline";
    case 77: return "main";
    case 100: return "high";
    default: return nullptr;
  }
}

struct StreamType {
  int w = 0, h = 0, fps = 30;
  std::int64_t bitrate = 0;
  std::uint32_t profile = 0;
};

class FFmpegSinkWriter final : public SinkWriter {
 public:
  FFmpegSinkWriter(std::unique_ptr<AVFormatContext, FormatFree> oc)
      : oc_(std::move(oc)), frame_(av_frame_alloc()), pkt_(av_packet_alloc()) {}

  bool valid() const { return frame_ && pkt_; }

  HResult<std::uint32_t> AddStream(const MediaType& type) override {
    if (begun_ || out_) return hr(kInvalidRequest);  // one video stream per file
    if (!isVideoOf(type, kVideoFormatH264)) return hr(kInvalidMediaType);
    auto size = type.frameSize();
    if (!size || size->first < 2 || size->second < 2 || size->first % 2 != 0 || size->second % 2 != 0 ||
        static_cast<std::int64_t>(size->first) * size->second > kMaxPixels)
      return hr(kInvalidMediaType);
    StreamType s{static_cast<int>(size->first), static_cast<int>(size->second)};
    if (auto rate = type.GetUINT64(kMTFrameRate); rate) {
      const auto num = static_cast<std::uint32_t>(*rate >> 32), den = static_cast<std::uint32_t>(*rate);
      if (num == 0 || den == 0 || num / den == 0 || num / den > 1000) return hr(kInvalidMediaType);
      s.fps = static_cast<int>(num / den);
    }
    if (auto b = type.GetUINT32(kMTAvgBitrate); b) s.bitrate = *b;
    if (auto p = type.GetUINT32(kMTMpeg2Profile); p) s.profile = *p;
    out_ = s;
    return 0u;
  }

  HResult<void> SetInputMediaType(std::uint32_t stream, const MediaType& type) override {
    if (!out_ || stream != 0) return hr(kInvalidStreamNumber);
    if (begun_) return hr(kInvalidRequest);
    if (!isVideoOf(type, kVideoFormatNV12)) return hr(kInvalidMediaType);
    auto size = type.frameSize();
    if (!size || static_cast<int>(size->first) != out_->w || static_cast<int>(size->second) != out_->h)
      return hr(kInvalidMediaType);
    return openEncoder();
  }

  HResult<void> BeginWriting() override {
    if (begun_ || finalized_) return hr(kInvalidRequest);
    if (!ctx_) return hr(kTypeNotSet);
    AVStream* st = avformat_new_stream(oc_.get(), nullptr);
    if (st == nullptr) return hr(kOutOfMemory);
    if (int ret = avcodec_parameters_from_context(st->codecpar, ctx_.get()); ret < 0)
      return hr(statusOf(ret));
    st->time_base = kHundredNs;  // a hint; the muxer may pick its own
    st->avg_frame_rate = AVRational{out_->fps, 1};
    if (int ret = avformat_write_header(oc_.get(), nullptr); ret < 0) return hr(statusOf(ret));
    st_ = st;
    begun_ = true;
    return {};
  }

  HResult<void> WriteSample(std::uint32_t stream, const SamplePtr& sample) override {
    if (!out_ || stream != 0) return hr(kInvalidStreamNumber);
    if (!begun_ || finalized_) return hr(kInvalidRequest);
    if (!sample) return hr(kInvalidArg);
    if (!sample->SampleTime()) return hr(kNoSampleTimestamp);
    BufferPtr buf = sample->ConvertToContiguousBuffer();
    const auto w = static_cast<std::size_t>(out_->w);
    const std::size_t need = w * static_cast<std::size_t>(out_->h) * 3 / 2;
    if (!buf || buf->curLength() < need) return hr(kInvalidArg);
    if (int ret = av_frame_make_writable(frame_.get()); ret < 0) return hr(statusOf(ret));
    const std::uint8_t* src = buf->bytes().data();
    for (int y = 0; y < out_->h; ++y, src += w)
      std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0], src, w);
    for (int y = 0; y < out_->h / 2; ++y, src += w)
      std::memcpy(frame_->data[1] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[1], src, w);
    // The muxer refuses time stamps that do not increase.
    std::int64_t pts = *sample->SampleTime();
    if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + 1;
    lastPts_ = pts;
    frame_->pts = pts;
    // libx264 gives its packets no duration; the sample's becomes the packet's.
    durations_[pts] = std::max<std::int64_t>(sample->SampleDuration().value_or(0), 0);
    if (int ret = avcodec_send_frame(ctx_.get(), frame_.get()); ret < 0) return hr(statusOf(ret));
    return writePackets();
  }

  HResult<void> Finalize() override {
    if (!begun_ || finalized_) return hr(kInvalidRequest);
    finalized_ = true;
    if (int ret = avcodec_send_frame(ctx_.get(), nullptr); ret < 0 && ret != AVERROR_EOF)
      return hr(statusOf(ret));
    auto drained = writePackets();
    // The trailer makes the file playable; it is written even after a lost packet.
    const int trailer = av_write_trailer(oc_.get());
    const int closed = avio_closep(&oc_->pb);
    if (!drained) return drained;
    if (trailer < 0) return hr(statusOf(trailer));
    if (closed < 0) return hr(statusOf(closed));
    return {};
  }

 private:
  HResult<void> openEncoder() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return hr(kInvalidMediaType);  // no encoder for this output type
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return hr(kOutOfMemory);
    ctx->width = out_->w;
    ctx->height = out_->h;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;  // BT.601, as the NV12 conversion writes it
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->time_base = kHundredNs;
    ctx->framerate = AVRational{out_->fps, 1};
    // No B-pictures: decoding order is presentation order, so wall-clock stamps of
    // irregular pictures stay as they are.
    ctx->max_b_frames = 0;
    if (out_->bitrate > 0) ctx->bit_rate = out_->bitrate;
    if (oc_->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const char* p = profileName(out_->profile)) (void)av_opt_set(ctx->priv_data, "profile", p, 0);
    (void)av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    // libx264's own count (1.5 threads a core) costs more in waking them than it gains.
    ctx->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    if (int ret = avcodec_open2(ctx.get(), codec, nullptr); ret < 0)
      return hr(ret == AVERROR(EINVAL) ? kInvalidMediaType : statusOf(ret));
    av_frame_unref(frame_.get());
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = out_->w;
    frame_->height = out_->h;
    if (int ret = av_frame_get_buffer(frame_.get(), 0); ret < 0) return hr(statusOf(ret));
    ctx_ = std::move(ctx);
    return {};
  }

  // Hands every packet the encoder has ready to the muxer.
  HResult<void> writePackets() {
    for (;;) {
      int ret = avcodec_receive_packet(ctx_.get(), pkt_.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
      if (ret < 0) return hr(statusOf(ret));
      if (auto it = durations_.find(pkt_->pts); it != durations_.end()) {
        pkt_->duration = it->second;
        durations_.erase(durations_.begin(), std::next(it));
      }
      pkt_->stream_index = st_->index;
      av_packet_rescale_ts(pkt_.get(), kHundredNs, st_->time_base);
      ret = av_interleaved_write_frame(oc_.get(), pkt_.get());
      av_packet_unref(pkt_.get());
      if (ret < 0) return hr(statusOf(ret));
    }
  }

  // Declared first so that it goes last: the file is closed after the encoder is gone.
  std::unique_ptr<AVFormatContext, FormatFree> oc_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> pkt_;
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx_;
  std::optional<StreamType> out_;
  AVStream* st_ = nullptr;  // owned by oc_
  bool begun_ = false, finalized_ = false;
  std::optional<std::int64_t> lastPts_;
  std::map<std::int64_t, std::int64_t> durations_;  // pts → duration of pictures still in the encoder
};

HResult<SinkWriterPtr> createFromURL(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (path.empty() || avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str()) < 0 ||
      raw == nullptr)
    return hr(kUnsupportedByteStreamType);
  std::unique_ptr<AVFormatContext, FormatFree> oc(raw);
  if (oc->oformat->video_codec == AV_CODEC_ID_NONE) return hr(kUnsupportedByteStreamType);
  if ((oc->oformat->flags & AVFMT_NOFILE) == 0) {
    if (int ret = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE); ret < 0) return hr(statusOf(ret));
  }
  auto sw = std::make_unique<FFmpegSinkWriter>(std::move(oc));
  if (!sw->valid()) return hr(kOutOfMemory);
  return SinkWriterPtr(std::move(sw));
}

}  // namespace

std::string_view SinkLibraryName() { return "libavformat"; }

base::Result<SinkWriterFactory> loadSinkWriterFactory() {
  // Linked in, so it is there whenever the program runs; the muxer list may still lack MP4.
  if (av_guess_format("mp4", nullptr, nullptr) == nullptr) return base::fail("没有 MP4 封装器");
  return SinkWriterFactory(createFromURL);
}

}  // namespace orbivane::video::mf
