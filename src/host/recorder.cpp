#include "host/recorder.hpp"

#include "host/file_receiver.hpp"
#include "proto/proto.hpp"
#include "proto/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace orbivane::host {

namespace fs = std::filesystem;

fs::path recordingPath(const fs::path& dir, base::WallTime t) {
  return uniquePath(dir, fmt::format("orbivane-{}.mp4", logging::FormatLocal(t, "%Y%m%d-%H%M%S")));
}

sessionRecorder::sessionRecorder(Options options)
    : fps_(options.fps > 0 ? options.fps : 25),
      interval_(base::Duration(std::chrono::seconds(1)) / fps_),
      dir_(std::move(options.dir)),
      notice_(std::move(options.notice)),
      logger_(std::move(options.logger)),
      clock_(options.clock != nullptr ? *options.clock : base::system_clock()),
      open_(options.open ? std::move(options.open) : VideoRecorderFactory(video::NewRecorder)) {}

// A recording still open when its owner goes is finished all the same.
sessionRecorder::~sessionRecorder() { Close(); }

std::pair<bool, std::string> sessionRecorder::Set(bool on) {
  std::unique_ptr<video::Recorder> rec;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {false, ""};
    if (on) {
      if (rec_) return {true, rec_->Path()};
      if (pending_) return {true, ""};
      pending_ = true;
      logf("[录制] 收到开始请求，等待下一帧创建文件");
      return {true, ""};
    }
    pending_ = false;
    ++stops_;  // a file being created right now is dropped
    rec = std::move(rec_);
  }
  if (!rec) return {false, ""};
  const std::string path = rec->Path();
  base::Result<void> r;
  {
    std::lock_guard io(io_);  // waits for a picture being written
    r = rec->Close();
  }
  if (!r) {
    logf("[录制] 收尾失败: {}", r.error());
  } else {
    logf("[录制] 已保存 {}", path);
  }
  return {false, path};
}

bool sessionRecorder::Recording() const {
  std::lock_guard lock(mu_);
  return pending_ || rec_ != nullptr;
}

void sessionRecorder::Feed(std::span<const std::uint8_t> pixels, int width, int height, int stride) {
  std::optional<std::string> stopped;  // the recording ended on its own: the file, if any
  {
    std::lock_guard io(io_);
    bool failed = false;
    video::Recorder* rec = prepare(width, height, failed);
    if (failed) {
      stopped = "";
    } else if (rec != nullptr) {
      base::TimePoint now;
      {
        std::lock_guard lock(mu_);
        now = clock_.now();
        if (now < due_) return;
      }
      auto r = rec->WriteFrame(pixels, width, height, stride);
      std::unique_lock lock(mu_);
      // A stop that took the recorder meanwhile closes it and answers for it.
      if (rec_.get() != rec) return;
      if (r) {
        // Due times advance by whole intervals, so a capture rate that is not a multiple
        // of the recording's still gives about fps pictures a second; never earlier than
        // now, so a slow stretch is not made up with a burst.
        due_ = std::max(due_ + interval_, now);
        return;
      }
      std::unique_ptr<video::Recorder> owned = std::move(rec_);
      pending_ = false;
      lock.unlock();
      const std::string path = owned->Path();
      (void)owned->Close();
      logf("[录制] 写入失败，已停止（{}）: {}", path, r.error());
      stopped = path;
    }
  }
  if (stopped) tellStopped(*stopped);
}

video::Recorder* sessionRecorder::prepare(int width, int height, bool& failed) {
  std::uint64_t stops = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    if (rec_ || !pending_) return rec_.get();
    stops = stops_;
  }
  const fs::path dir = dir_ ? dir_() : fs::path("Orbivane");
  const std::string path = recordingPath(dir, clock_.wall_now()).string();
  auto made = open_(path, width, height, fps_);

  std::unique_lock lock(mu_);
  if (stops != stops_ || closed_) {
    // Stopped while the file was being made: the controller was told "off" already, so
    // the empty file goes again.
    lock.unlock();
    if (made) {
      (void)(*made)->Close();
      std::error_code ec;
      fs::remove(path, ec);
    } else {
      logf("[录制] 启动失败: {}", made.error());
    }
    return nullptr;
  }
  pending_ = false;
  if (!made) {
    failed = true;
    lock.unlock();
    logf("[录制] 启动失败: {}", made.error());
    return nullptr;
  }
  rec_ = std::move(*made);
  due_ = clock_.now();  // the first picture is always written
  video::Recorder* rec = rec_.get();
  lock.unlock();
  logf("[录制] 开始 -> {}（{}x{}@{}）", path, width, height, fps_);
  return rec;
}

void sessionRecorder::tellStopped(const std::string& path) {
  if (!notice_) return;
  // A failed send ends the session by itself.
  (void)notice_(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{.On = false, .Path = path}));
}

void sessionRecorder::Close() {
  std::unique_ptr<video::Recorder> rec;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_ = false;
    ++stops_;
    rec = std::move(rec_);
  }
  if (!rec) return;
  const std::string path = rec->Path();
  base::Result<void> r;
  {
    std::lock_guard io(io_);
    r = rec->Close();
  }
  if (!r) {
    logf("[录制] 会话结束收尾失败: {}", r.error());
  } else {
    logf("[录制] 会话结束，已保存 {}", path);
  }
}

}  // namespace orbivane::host
