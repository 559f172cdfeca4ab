// H.264 on a 1920×1080 screen-like picture at 4 Mbit/s and 20 fps: our encoder against
// libx264 driven directly through libavcodec with the settings our FFmpeg backend uses
// (and the same BGRA→NV12 conversion), the bytes a static and a changing screen cost,
// decoding that stream, and whole host sessions with H.264 against tiles.
#include "host/host.hpp"
#include "video/mf/ffmpeg.hpp"
#include "host/testing/fakes.hpp"
#include "proto/proto.hpp"
#include "tests/support/env.hpp"
#include "tests/support/pictures.hpp"
#include "video/video.hpp"
#include "yuv/yuv.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cmath>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orbivane::video::mf::CodecContextFree;
using orbivane::video::mf::FrameFree;
using orbivane::video::mf::PacketFree;
namespace video = orbivane::video;

constexpr int kW = 1920, kH = 1080, kStride = kW * 4;
constexpr int kFPS = 20, kBitrate = 4'000'000;
constexpr int kGOP = kFPS * 2;     // what the encoder asks its transform for
constexpr int kFrames = 3 * kGOP;  // frames per encode run: three keyframe intervals
// The changing window and where its text comes from (document area, text lines).
constexpr int kRegionW = 300, kRegionH = 200, kRegionX = 1300, kRegionY = 600;
constexpr int kSourceX = 600, kSourceY = 150, kScrollRange = 400, kScrollStep = 3;

// The screen with one 300×200 window whose text scrolls a few rows on every frame, so
// that the encoder has motion to find and residue to code each time.
class ScrollingWindow {
 public:
  ScrollingWindow() : base_(orbivane::testing::ScreenLikePicture(kW, kH, kStride)), px_(base_) {}

  const std::vector<std::uint8_t>& next() {
    const int top = kSourceY + (frame_ * kScrollStep) % kScrollRange;
    for (int y = 0; y < kRegionH; ++y) {
      std::memcpy(px_.data() + offset(kRegionX, kRegionY + y), base_.data() + offset(kSourceX, top + y),
                  static_cast<std::size_t>(kRegionW) * 4);
    }
    ++frame_;
    return px_;
  }
  const std::vector<std::uint8_t>& still() const { return base_; }

 private:
  static std::size_t offset(int x, int y) {
    return static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4;
  }
  std::vector<std::uint8_t> base_, px_;
  int frame_ = 0;
};

std::unique_ptr<video::Encoder> newEncoder(benchmark::State& state) {
  auto enc = video::NewEncoder(kW, kH, kFPS, kBitrate);
  if (!enc) {
    state.SkipWithError(fmt::format("no encoder: {}", enc.error()).c_str());
    return nullptr;
  }
  state.SetLabel((*enc)->Name());
  return std::move(*enc);
}

// ---- encoding -----------------------------------------------------------------------

void BM_EncodeOrbivane(benchmark::State& state) {
  auto enc = newEncoder(state);
  if (!enc) return;
  ScrollingWindow screen;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& px = screen.next();
    state.ResumeTiming();
    auto pic = enc->Encode(px, kStride, false);
    if (!pic) {
      state.SkipWithError(fmt::format("encode: {}", pic.error()).c_str());
      break;
    }
    bytes += static_cast<std::int64_t>(pic->AU.size());
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeOrbivane)->Iterations(kFrames)->Unit(benchmark::kMillisecond);


// libx264 through libavcodec, opened as our FFmpeg backend opens it for the system's
// configuration (baseline, low latency, low-delay VBR with a one-second VBV, GOP of two
// seconds). The NV12 buffer is lent to the frame, so nothing is copied besides what
// libx264 itself copies.
class DirectX264 {
 public:
  bool open() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return false;
    ctx_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    pkt_.reset(av_packet_alloc());
    if (!ctx_ || !frame_ || !pkt_) return false;
    AVCodecContext& c = *ctx_;
    c.width = kW;
    c.height = kH;
    c.pix_fmt = AV_PIX_FMT_NV12;
    c.colorspace = AVCOL_SPC_SMPTE170M;
    c.color_range = AVCOL_RANGE_MPEG;
    c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The backend's option list, options libx264 lacks included (they are ignored).
    static constexpr std::pair<const char*, const char*> kOptions[] = {{"profile", "baseline"},
                                                                       {"tune", "zerolatency"},
                                                                       {"zerolatency", "1"},
                                                                       {"delay", "0"},
                                                                       {"rc-lookahead", "0"},
                                                                       {"look_ahead", "0"},
                                                                       {"async_depth", "1"},
                                                                       {"preset", "veryfast"},
                                                                       {"crf", "23"},
                                                                       {"x264-params", "repeat-headers=1"}};
    for (const auto& [k, v] : kOptions) (void)av_opt_set(c.priv_data, k, v, 0);
    c.max_b_frames = 0;
    c.gop_size = kGOP;
    c.rc_max_rate = kBitrate;
    c.rc_buffer_size = kBitrate;
    c.time_base = AVRational{1, kFPS};
    c.framerate = AVRational{kFPS, 1};
    if (avcodec_open2(ctx_.get(), codec, nullptr) < 0) return false;

    nv12_.resize(orbivane::yuv::NV12Size(kW, kH));
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = kW;
    frame_->height = kH;
    frame_->buf[0] = av_buffer_create(
        nv12_.data(), nv12_.size(), [](void*, std::uint8_t*) {}, nullptr, 0);
    if (frame_->buf[0] == nullptr) return false;
    frame_->data[0] = nv12_.data();
    frame_->data[1] = nv12_.data() + static_cast<std::size_t>(kW) * kH;
    frame_->linesize[0] = frame_->linesize[1] = kW;
    return true;
  }

  // Bytes of the access unit; -1 on failure. libx264 has taken its copy of the picture
  // by the time the packet is out, so the buffer is free for the next one.
  std::int64_t encode(std::span<const std::uint8_t> bgra) {
    if (!orbivane::yuv::BGRAToNV12(nv12_, bgra, kW, kH, kStride)) return -1;
    frame_->pts = pts_++;
    if (avcodec_send_frame(ctx_.get(), frame_.get()) < 0) return -1;
    std::int64_t bytes = 0;
    while (avcodec_receive_packet(ctx_.get(), pkt_.get()) == 0) {
      bytes += pkt_->size;
      av_packet_unref(pkt_.get());
    }
    return bytes;
  }

 private:
  std::vector<std::uint8_t> nv12_;
  std::unique_ptr<AVCodecContext, CodecContextFree> ctx_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> pkt_;
  std::int64_t pts_ = 0;
};

void BM_EncodeX264Direct(benchmark::State& state) {
  DirectX264 x264;
  if (!x264.open()) {
    state.SkipWithError("libx264 does not open");
    return;
  }
  ScrollingWindow screen;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& px = screen.next();
    state.ResumeTiming();
    const std::int64_t n = x264.encode(px);
    if (n < 0) {
      state.SkipWithError("libx264 encode failed");
      break;
    }
    bytes += n;
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeX264Direct)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

// ---- bytes per frame ----------------------------------------------------------------

// After the first keyframe: all frames, and the P frames and keyframes apart.
void bytesPerFrame(benchmark::State& state, bool changing) {
  auto enc = newEncoder(state);
  if (!enc) return;
  ScrollingWindow screen;
  auto grab = [&]() -> const std::vector<std::uint8_t>& { return changing ? screen.next() : screen.still(); };
  if (auto first = enc->Encode(grab(), kStride, false); !first) {
    state.SkipWithError(fmt::format("encode: {}", first.error()).c_str());
    return;
  }
  std::int64_t bytes = 0, pBytes = 0, pFrames = 0, keyBytes = 0, keys = 0;
  for (auto _ : state) {
    auto pic = enc->Encode(grab(), kStride, false);
    if (!pic) {
      state.SkipWithError(fmt::format("encode: {}", pic.error()).c_str());
      break;
    }
    const auto n = static_cast<std::int64_t>(pic->AU.size());
    bytes += n;
    (pic->Key ? keyBytes : pBytes) += n;
    ++(pic->Key ? keys : pFrames);
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["p_bytes"] = pFrames > 0 ? static_cast<double>(pBytes) / static_cast<double>(pFrames) : 0;
  state.counters["key_bytes"] = keys > 0 ? static_cast<double>(keyBytes) / static_cast<double>(keys) : 0;
  state.counters["keyframes"] = static_cast<double>(keys);
}

void BM_BytesStatic(benchmark::State& state) { bytesPerFrame(state, false); }
BENCHMARK(BM_BytesStatic)->Iterations(2 * kGOP)->Unit(benchmark::kMillisecond);

void BM_BytesChangingRegion(benchmark::State& state) { bytesPerFrame(state, true); }
BENCHMARK(BM_BytesChangingRegion)->Iterations(2 * kGOP)->Unit(benchmark::kMillisecond);

// ---- decoding -----------------------------------------------------------------------

struct Stream {
  orbivane::base::Bytes header;
  std::vector<orbivane::base::Bytes> units;
  std::string error;
};

// The stream of the encode benchmark, made once.
const Stream& stream() {
  static const Stream s = [] {
    Stream out;
    auto enc = video::NewEncoder(kW, kH, kFPS, kBitrate);
    if (!enc) {
      out.error = fmt::format("no encoder: {}", enc.error());
      return out;
    }
    ScrollingWindow screen;
    for (int i = 0; i < kFrames; ++i) {
      auto pic = (*enc)->Encode(screen.next(), kStride, false);
      if (!pic) {
        out.error = fmt::format("encode: {}", pic.error());
        return out;
      }
      if (!pic->AU.empty()) out.units.push_back(std::move(pic->AU));
    }
    out.header = (*enc)->SequenceHeader();
    return out;
  }();
  return s;
}

void BM_DecodeOrbivane(benchmark::State& state) {
  const Stream& s = stream();
  if (!s.error.empty() || s.units.empty()) {
    state.SkipWithError(s.error.empty() ? "empty stream" : s.error.c_str());
    return;
  }
  auto dec = video::NewDecoder(s.header, kW, kH);
  if (!dec) {
    state.SkipWithError(fmt::format("no decoder: {}", dec.error()).c_str());
    return;
  }
  std::size_t next = 0;
  std::int64_t pictures = 0;
  for (auto _ : state) {
    // The stream starts with a keyframe, so wrapping around stays decodable.
    auto pic = (*dec)->Decode(s.units[next], {}, kW, kH);
    next = (next + 1) % s.units.size();
    if (!pic) {
      state.SkipWithError(fmt::format("decode: {}", pic.error()).c_str());
      break;
    }
    pictures += *pic ? 1 : 0;
  }
  state.counters["pictures"] = static_cast<double>(pictures);
}
BENCHMARK(BM_DecodeOrbivane)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

// ---- sessions -----------------------------------------------------------------------

class ScrollingCapturer final : public orbivane::screen::Capturer {
 public:
  orbivane::screen::PixelSize Size() const override { return {kW, kH}; }
  orbivane::base::Result<std::span<const std::uint8_t>> Grab() override {
    return std::span<const std::uint8_t>(screen_.next());
  }
  void Close() override {}

 private:
  ScrollingWindow screen_;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool isPicture(std::span<const std::uint8_t> frame) {
  const auto t = orbivane::proto::FrameType(frame);
  return t == orbivane::proto::TypeH264 || t == orbivane::proto::TypeTileFrame ||
         t == orbivane::proto::TypeFullFrame;
}

// One session at 30 fps; measured over 3 s after a second of start-up (the first full
// frame, the H.264 warm-up burst).
void runSession(benchmark::State& state, const std::string& codec, const std::string& expect) {
  orbivane::testing::TempHome home;  // the file receiver's folder
  for (auto _ : state) {
    orbivane::host::testing::FakeRelay relay(true);
    std::mutex mu;
    std::string used;
    orbivane::host::HostOptions o;
    o.Codec = codec;
    o.MaxFPS = 30;
    orbivane::host::testing::FakeDesktop desktop(1, 1, {{0, 0, 0, 0}});
    desktop.makeCapturer = [] { return std::make_unique<ScrollingCapturer>(); };
    desktop.video = [](int w, int h, int fps, int kbps) { return orbivane::video::NewEncoder(w, h, fps, kbps); };
    o.Desktop = &desktop;
    o.Logger = std::make_shared<orbivane::logging::Logger>(orbivane::base::discard_writer(), "");
    o.OnStats = [&](const orbivane::host::Stats& s) {
      std::lock_guard lock(mu);
      used = s.Codec;
    };
    const auto ctx = orbivane::base::Context::background().with_cancel();
    std::jthread host([&] { (void)orbivane::host::RunHost(ctx, relay, std::move(o)); });
    std::this_thread::sleep_for(1s);
    const std::size_t from = relay.writes();
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const std::size_t to = relay.writes();
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ctx.cancel();
    host.join();

    const auto sent = relay.sent();
    double frames = 0, bytes = 0;
    for (std::size_t i = from; i < to && i < sent.size(); ++i) {
      if (!isPicture(sent[i])) continue;
      ++frames;
      bytes += static_cast<double>(sent[i].size());
    }
    state.SetIterationTime(wall);
    {
      std::lock_guard lock(mu);
      state.SetLabel(used);
      if (used != expect) {
        state.SkipWithError(fmt::format("session ran \"{}\", not \"{}\"", used, expect).c_str());
        break;
      }
    }
    state.counters["fps"] = frames / wall;
    state.counters["kB_per_s"] = bytes / wall / 1e3;
    state.counters["bytes_per_frame"] = frames > 0 ? bytes / frames : 0;
    state.counters["cpu_percent"] = cpu / wall * 100;
  }
}

void BM_SessionTiles(benchmark::State& state) { runSession(state, "jpeg", "jpeg"); }
BENCHMARK(BM_SessionTiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// How many times a still screen must be encoded again until text is as sharp as it
// gets: a screen that changed (the scrolling window moves once), then the same picture
// over and over; the decoded picture's PSNR against the screen after each repeat
// (counters psnr_0 … psnr_8, in dB).
double psnr(const std::vector<std::uint8_t>& bgra, const orbivane::codec::Picture& rgba) {
  double se = 0;
  std::size_t n = 0;
  for (int y = 0; y < kH && y < rgba.H; ++y) {
    for (int x = 0; x < kW && x < rgba.W; ++x) {
      const std::uint8_t* s = bgra.data() + static_cast<std::size_t>(y) * kStride + x * 4;
      const std::uint8_t* d = rgba.RGBA.data() + (static_cast<std::size_t>(y) * rgba.W + x) * 4;
      for (int c = 0; c < 3; ++c) {
        const double e = double(s[2 - c]) - double(d[c]);
        se += e * e;
      }
      n += 3;
    }
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

void BM_StillScreenRefinement(benchmark::State& state) {
  for (auto _ : state) {
    auto enc = video::NewEncoder(kW, kH, kFPS, kBitrate);
    if (!enc) return state.SkipWithError(enc.error().text().c_str());
    ScrollingWindow screen;
    std::unique_ptr<video::Decoder> dec;
    auto step = [&](const std::vector<std::uint8_t>& px, bool key) -> std::optional<orbivane::codec::Picture> {
      auto pic = (*enc)->Encode(px, kStride, key);
      if (!pic || pic->AU.empty()) return std::nullopt;
      const auto [w, h] = (*enc)->Size();
      const auto header = (*enc)->SequenceHeader();
      if (!dec) {
        auto d = video::NewDecoder(header, w, h);
        if (!d) return std::nullopt;
        dec = std::move(*d);
      }
      auto out = dec->Decode(pic->AU, pic->Key ? std::span<const std::uint8_t>(header) : std::span<const std::uint8_t>(), w, h);
      if (!out || !*out) return std::nullopt;
      return std::move(**out);
    };
    // A settled picture first, then one change, then the still screen.
    const std::vector<std::uint8_t> first = screen.next();
    for (int i = 0; i < 10; ++i) (void)step(first, i == 0);
    const std::vector<std::uint8_t> changed = screen.next();
    for (int repeat = 0; repeat <= 40; ++repeat) {
      auto shown = step(changed, false);
      if (shown) state.counters[fmt::format("psnr_{}", repeat)] = psnr(changed, *shown);
    }
  }
}
BENCHMARK(BM_StillScreenRefinement)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SessionH264(benchmark::State& state) { runSession(state, "", "h264"); }
BENCHMARK(BM_SessionH264)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
