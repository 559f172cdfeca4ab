/*
 * Writes log lines to one file per local day and copies them to an optional console. Open picks
 * between that rotating writer and plain console output. A Write takes mu_, lets rotateIfNeeded
 * compare the day and byte count with the open file and, when they no longer fit, goes through
 * open to a fresh file first. The private methods share file_, day_ and size_ without locking, so
 * their callers must hold mu_. Logger sits on top and turns a message into one whole line per
 * Write.
 */
#include "logging/log.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

namespace orbivane::logging {

namespace {

class nopCloser final : public base::Closer {
 public:
  base::Result<void> Close() override { return {}; }
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string FormatLocal(base::WallTime t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the result and its terminator do not fit in 64 bytes, so a longer
  // pattern gives an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

rotatingWriter::rotatingWriter(fs::path dir, std::string name, std::shared_ptr<base::Writer> console,
                               base::Clock& clock)
    : dir_(std::move(dir)), name_(std::move(name)), clock_(clock), stdout_(std::move(console)) {}

fs::path rotatingWriter::PathFor(const std::string& stamp) const {
  return dir_ / fmt::format("{}-{}.log", name_, stamp);
}

std::string rotatingWriter::today() const { return FormatLocal(clock_.wall_now(), "%Y%m%d"); }

base::Result<void> rotatingWriter::OpenToday() {
  std::lock_guard lock(mu_);
  return open(today());
}

base::Result<std::size_t> rotatingWriter::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (closed_) return base::fail(base::closed_error());
  // Rotation comes before the console copy, so a failed one prints the notice without the line.
  // Returning the full length keeps callers from seeing a short write.
  if (auto r = rotateIfNeeded(p.size()); !r) {
    if (stdout_) (void)stdout_->Write("[日志落盘失败] " + r.error().text() + "\n");
    return p.size();
  }
  if (stdout_) (void)stdout_->Write(p);
  auto n = file_.Write(p);
  if (!n) return n;
  size_ += static_cast<std::int64_t>(*n);
  return n;
}

base::Result<void> rotatingWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  return file_.Close();
}

base::Result<void> rotatingWriter::rotateIfNeeded(std::size_t n) {
  const std::string stamp = today();
  // After a failed open file_ stays closed, which makes the next write try again. With size_ at
  // 8388607 one byte still fits (8388608 is not greater than the limit); the byte after it
  // rotates.
  if (!file_.IsOpen() || stamp != day_ || static_cast<std::int64_t>(n) + size_ > kMaxFileSize) {
    return open(stamp);
  }
  return {};
}

base::Result<void> rotatingWriter::open(const std::string& stamp) {
  (void)file_.Close();
  const fs::path path = PathFor(stamp);
  std::error_code ec;
  // The path exists after a restart on the same day or when the file is full; on a new day there
  // is usually nothing to shift.
  if (fs::exists(path, ec)) shift(path);
  auto f = base::File::Open(path, base::File::kWrite | base::File::kCreate | base::File::kAppend, 0600);
  if (!f) return base::fail(base::wrapf(f.error(), "打开日志 {} 失败: {}", path.string()));
  auto size = f->Size();
  // If the rename in shift failed, the append continues the old file, so counting starts from its
  // real size.
  size_ = size ? *size : 0;
  file_ = std::move(*f);
  day_ = stamp;
  return {};
}

// name.6 -> name.7 ... name.1 -> name.2, name -> name.1; failures are ignored.
void rotatingWriter::shift(const fs::path& path) {
  std::error_code ec;
  const std::string stem = path.string();
  // Goes from the highest number down so that no rename lands on a file still waiting to move: .7
  // is deleted, .6 becomes .7, and so on to .1.
  for (int n = kKeptFiles - 1; n >= 1; --n) {
    if (n == kKeptFiles - 1) fs::remove(fmt::format("{}.{}", stem, kKeptFiles), ec);
    const fs::path from = fmt::format("{}.{}", stem, n);
    if (fs::exists(from, ec)) fs::rename(from, fmt::format("{}.{}", stem, n + 1), ec);
  }
  fs::rename(path, stem + ".1", ec);
  prune(path);
}

// Keeps at most seven files of the form name.*. Only names other than .1 to .7
// (strays) are removed, in ascending order, so the newest history always survives.
void rotatingWriter::prune(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".";
  std::vector<std::string> rotated, strays;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    // '0' + 7 is '7', so .1 to .7 count as numbered, while .8 or .10 is a stray.
    const bool numbered = suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '0' + kKeptFiles;
    (numbered ? rotated : strays).push_back(name);
  }
  std::sort(strays.begin(), strays.end());
  std::size_t count = rotated.size() + strays.size();
  for (const std::string& name : strays) {
    if (count <= static_cast<std::size_t>(kKeptFiles)) break;
    fs::remove(path.parent_path() / name, ec);
    --count;
  }
}

base::Result<OpenedLog> Open(std::string_view dir, std::string_view name,
                             std::shared_ptr<base::Writer> console, base::Clock& clock) {
  if (blank(dir)) {
    return OpenedLog{console ? std::move(console) : base::discard_writer(), std::make_shared<nopCloser>()};
  }
  if (auto r = base::make_dirs(fs::path(dir), 0700); !r) {
    return base::fail(base::wrapf(r.error(), "创建日志目录 {} 失败: {}", dir));
  }
  auto w = std::make_shared<rotatingWriter>(fs::path(dir), std::string(name), std::move(console), clock);
  if (auto r = w->OpenToday(); !r) return base::fail(r.error());
  // Both handles share one object, which lives until the last of them is dropped.
  return OpenedLog{w, w};
}

fs::path DefaultDir() {
  if (auto d = base::user_state_dir()) return *d / "Orbivane" / "logs";
  return base::temp_dir() / "Orbivane" / "logs";
}

Logger::Logger(std::shared_ptr<base::Writer> out, std::string prefix, base::Clock& clock)
    : out_(std::move(out)), prefix_(std::move(prefix)), clock_(clock) {}

void Logger::Print(std::string_view message) {
  std::string line = prefix_;
  line += FormatLocal(clock_.wall_now(), "%Y/%m/%d %H:%M:%S ");
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  (void)out_->Write(line);
}

}  // namespace orbivane::logging
