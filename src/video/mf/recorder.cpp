/*
 * Opens a sink writer for a path, declares one H.264 stream fed with NV12, and turns each BGRA
 * picture into a timed sample. NewRecorder goes through start-up, size check, folder, writer and
 * stream in that order, and hands out a Recorder only once writing has begun. WriteFrame converts
 * into one reused buffer and carries prevPTS_ from call to call, so the stamps keep rising. After
 * Close both WriteFrame and Close return success and do nothing.
 */
#include "video/mf/recorder.hpp"

#include "yuv/yuv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace orbivane::video::mf {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 10'000'000;  // sample time units (100 ns)
constexpr std::int64_t kMillisecond = 10'000;

// hi is widened before the shift, which would otherwise lose it. A rate of 25/1 becomes 25 << 32 |
// 1.
std::uint64_t pair32(std::uint32_t hi, std::uint32_t lo) { return std::uint64_t{hi} << 32 | lo; }

std::uint32_t codeOf(const base::Error& err) {
  const Error* e = AsError(err);
  return e != nullptr ? e->Code : kFail;
}

// Makes dir with its missing parents, each 0755 (less what the umask takes).
base::Result<void> makeFolder(const fs::path& dir) {
  // Collected from the deepest folder upwards and created in reverse, parents first. A root is its
  // own parent, so the walk has to stop there or it would never end.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec)
      return base::fail(base::sys_error("mkdir", it->string(), ec.value()));
    fs::permissions(*it, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
  }
  // Catches a dir that exists as a plain file: the walk finds it present, so no mkdir runs that
  // could fail.
  if (!dir.empty() && !fs::is_directory(dir, ec))
    return base::fail(base::sys_error("mkdir", dir.string(), ENOTDIR));
  return {};
}

}  // namespace

std::uint32_t Recorder::bitrateFor(int w, int h, int fps) {
  // 64-bit from the first factor, divided in steps: 2560x1440 at 25 gives 92,160,000 / 8 * 12 /
  // 100 = 1,382,400. 1920x1080 at 25 gives 777,600 and is raised to 800,000.
  const std::int64_t b = std::int64_t{w} * h * fps / 8 * 12 / 100;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(b, 800'000, UINT32_MAX));
}

base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& path, int width, int height, int fps,
                                                    RecorderOptions options) {
  if (auto r = Startup(); !r) return base::fail(r.error());
  if (width < 16 || height < 16) return base::fail(base::errorf("录制尺寸过小: {}x{}", width, height));
  // The path is UTF-8 (on Windows a plain string would be read in the ANSI code page).
  const fs::path file(std::u8string(path.begin(), path.end()));
  if (auto r = makeFolder(file.parent_path()); !r)
    return base::fail(base::wrapf(r.error(), "创建录制目录失败: {}"));
  SinkWriterFactory create = std::move(options.factory);
  if (!create) {
    auto loaded = loadSinkWriterFactory();
    if (!loaded) {
      const base::Error shared = base::errorf("{} 不可用", BackendName()).with_id(ErrUnavailable);
      return base::fail(base::Error(
          fmt::format("{}: {} 不可用: {}", shared.text(), SinkLibraryName(), loaded.error().text()), shared));
    }
    create = std::move(*loaded);
  }
  auto sw = createSinkWriterFromURL(create, path);
  if (!sw) return base::fail(sw.error());

  std::unique_ptr<Recorder> rec(new Recorder());
  rec->sw_ = std::move(*sw);
  // NV12 shares one chroma pair among 2x2 pixels, so both sides must be even: 1365 becomes 1364.
  rec->w_ = width & ~1;
  rec->h_ = height & ~1;
  rec->fps_ = fps > 0 ? fps : 25;
  rec->frameComp_ = kSecond / rec->fps_;
  rec->path_ = path;
  rec->now_ = options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); };
  if (auto r = rec->setupStream(); !r) {
    rec->sw_.reset();
    return base::fail(r.error());
  }
  rec->nv12_.assign(yuv::NV12Size(rec->w_, rec->h_), 0);
  // Taken after the stream is set up, so the time spent opening the file does not delay the first
  // stamp.
  rec->started_ = rec->now_();
  return rec;
}

base::Result<void> Recorder::setupStream() {
  const auto w = static_cast<std::uint32_t>(w_), h = static_cast<std::uint32_t>(h_);
  const auto fps = static_cast<std::uint32_t>(fps_);
  MediaType out = videoType(kVideoFormatH264, w, h);
  out.SetUINT32(kMTAvgBitrate, bitrateFor(w_, h_, fps_));
  out.SetUINT64(kMTFrameRate, pair32(fps, 1));
  out.SetUINT32(kMTInterlaceMode, 2);   // progressive
  out.SetUINT32(kMTMpeg2Profile, 100);  // High
  auto stream = addStream(*sw_, out);
  if (!stream) return base::fail(stream.error());
  stream_ = *stream;

  MediaType in = videoType(kVideoFormatNV12, w, h);
  in.SetUINT64(kMTFrameRate, pair32(fps, 1));
  in.SetUINT32(kMTInterlaceMode, 2);
  if (auto r = setInputMediaType(*sw_, stream_, in); !r) return r;
  return beginWriting(*sw_);
}

base::Result<void> Recorder::WriteFrame(std::span<const std::uint8_t> bgra, int stride) {
  if (closed_ || !sw_) return {};
  const std::size_t row = static_cast<std::size_t>(w_) * 4;
  if (bgra.size() < row && stride < w_ * 4) return base::fail(base::errorf("帧数据过小: {}", bgra.size()));
  // Also refuses a frame shorter than h rows at this stride.
  if (auto r = yuv::BGRAToNV12(nv12_, bgra, w_, h_, stride); !r) return r;

  SamplePtr sample = newSample();
  auto buf = newMemoryBuffer(nv12_.size());
  if (!buf) return base::fail(buf.error());
  std::span<std::uint8_t> mem = (*buf)->lock();
  if (mem.size() < nv12_.size()) {
    (*buf)->unlock();
    return failHR("IMFMediaBuffer::Lock", kInsufficientBuffer);
  }
  std::ranges::copy(nv12_, mem.begin());
  (*buf)->unlock();
  if (auto r = (*buf)->setCurLength(nv12_.size()); !r)
    return failHR("IMFMediaBuffer::SetCurrentLength", codeOf(r.error()));
  if (auto r = addBufferToSample(*sample, std::move(*buf)); !r)
    return failHR("IMFSample::AddBuffer", codeOf(r.error()));

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - started_);
  std::int64_t t = elapsed.count() / 100;
  // Two pictures in one instant, or a clock going back, still get rising stamps: after 60,000 a
  // reading of 50,000 becomes 70,000. It also lifts a first reading of 0 to 10,000, so prevPTS_ is
  // 0 only before the first sample.
  if (t <= prevPTS_) t = prevPTS_ + kMillisecond;
  // The first sample has no predecessor and lasts one nominal frame; later ones last as long as
  // the gap before them.
  const std::int64_t duration = prevPTS_ <= 0 ? frameComp_ : t - prevPTS_;
  prevPTS_ = t;
  sample->SetSampleTime(t);
  sample->SetSampleDuration(duration);
  return writeSample(*sw_, stream_, sample);
}

base::Result<void> Recorder::Close() {
  if (closed_ || !sw_) return {};
  // Set before finalising, so a failed finalize is reported once and not tried again; the writer
  // is released either way.
  closed_ = true;
  auto r = finalize(*sw_);
  sw_.reset();
  return r;
}

}  // namespace orbivane::video::mf
