#include "host/file_receiver.hpp"

#include "base/file.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace orbivane::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnnamed = "未命名文件";

#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

// A path from UTF-8 text: a plain std::string would be read in the ANSI code page on
// Windows (on Linux both are the same bytes).
fs::path utf8Path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Whether stem (the name before its first dot, trailing spaces dropped) is one of the
// devices Windows opens instead of a file, in any folder and with any extension.
bool windowsDevice(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = base::ascii_lower(stem);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" ||
      lower == "conout$")
    return true;
  if (lower.size() < 4 || (!lower.starts_with("com") && !lower.starts_with("lpt"))) return false;
  const std::string_view digit = std::string_view(lower).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

// name as Windows can hold it inside the folder: no drive ("C:x"), stream ("a:s") or
// wildcard characters, no trailing dots or spaces (Windows drops them, making another
// name), and a device name gets a "_" in front.
std::string windowsName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (windowsDevice(s)) s.insert(0, "_");
  return s;
}

// The received file, opened so that a symbolic link at its name is never followed and
// an existing file (every numbered name taken, or one that appeared since the check)
// is never overwritten.
class outFile {
 public:
  static base::Result<outFile> create(const fs::path& path) {
    auto f = base::File::Open(path, base::File::kRead | base::File::kWrite | base::File::kCreate | base::File::kExclusive,
                              0666);
    if (!f) return base::fail(f.error());
    return outFile(std::move(*f));
  }

  base::Result<void> write(std::span<const std::uint8_t> bytes) {
    auto n = f_.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!n) return base::fail(n.error());
    return {};
  }

  void close() { (void)f_.Close(); }

 private:
  explicit outFile(base::File f) : f_(std::move(f)) {}
  base::File f_;
};

}  // namespace

struct fileReceiver::recvFile {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t size = 0;
  std::int64_t got = 0;
  outFile f;
};

std::string sanitizeName(std::string_view name) {
  // The file system ends a name at a NUL; so do we, before anything else looks at it.
  name = name.substr(0, name.find('\0'));
  std::string s = base::printable(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string_view element(s);
  while (!element.empty() && element.back() == '/') element.remove_suffix(1);
  if (const auto slash = element.rfind('/'); slash != std::string_view::npos)
    element.remove_prefix(slash + 1);
  element = base::trim_space(element);
  if (element.empty() || element == "." || element == "..") return std::string(kUnnamed);
  if constexpr (kWindowsNames) {
    std::string fit = windowsName(element);
    return fit.empty() ? std::string(kUnnamed) : fit;
  }
  return std::string(element);
}

fs::path uniquePath(const fs::path& folder, std::string_view name) {
  std::string_view ext;
  if (const auto dot = name.rfind('.');
      dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = name.substr(dot);
  }
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  fs::path candidate = folder / utf8Path(name);
  for (int n = 1; n <= 999; ++n) {
    std::error_code ec;
    // symlink_status: a link, even a dangling one, holds its name.
    (void)fs::symlink_status(candidate, ec);
    if (ec == std::errc::no_such_file_or_directory) return candidate;
    candidate = folder / utf8Path(fmt::format("{} ({}){}", stem, n, ext));
  }
  return candidate;
}

fileReceiver::fileReceiver(fs::path dest, std::shared_ptr<logging::Logger> logger, SendFn send)
    : dest_(std::move(dest)), logger_(std::move(logger)), send_(std::move(send)) {}

fileReceiver::~fileReceiver() = default;

void fileReceiver::Handle(std::span<const std::uint8_t> frame) {
  const auto type = proto::FrameType(frame);
  if (!type) return;
  switch (*type) {
    case proto::TypeFileMeta: {
      proto::FileMeta meta;
      if (proto::decodeJSONFrame(frame, proto::TypeFileMeta, meta)) start(meta);
      break;
    }
    case proto::TypeFileData:
      if (auto data = proto::ReadFileData(frame)) write(data->ID, data->Data);
      break;
    case proto::TypeFileEnd: {
      proto::FileMeta meta;
      if (proto::decodeJSONFrame(frame, proto::TypeFileEnd, meta)) finish(meta);
      break;
    }
    default: break;
  }
}

void fileReceiver::start(const proto::FileMeta& meta) {
  fs::path path;
  {
    std::unique_lock lock(mu_);
    // An abandoned transfer keeps its partial file and gets no word.
    cur_.reset();
    if (auto r = base::make_dirs(dest_, 0755); !r) {
      lock.unlock();
      log(fmt::format("[文件] 创建目录失败: {}", r.error()));
      acknowledge(meta.ID, 0, "无法创建接收目录");
      return;
    }
    path = uniquePath(dest_, sanitizeName(meta.Name));
    auto f = outFile::create(path);
    if (!f) {
      lock.unlock();
      log(fmt::format("[文件] 创建文件失败: {}", f.error()));
      acknowledge(meta.ID, 0, "无法创建文件");
      return;
    }
    cur_ =
        std::make_unique<recvFile>(recvFile{meta.ID, path.filename().string(), meta.Size, 0, std::move(*f)});
  }
  log(fmt::format("[文件] 开始接收 {}（{} 字节）", path.string(), meta.Size));
  acknowledge(meta.ID, 0, "");
}

void fileReceiver::write(std::uint32_t id, std::span<const std::uint8_t> data) {
  std::int64_t got = 0;
  {
    std::unique_lock lock(mu_);
    if (!cur_ || cur_->id != id) return;
    if (auto r = cur_->f.write(data); !r) {
      cur_.reset();  // closes the file; the partial file stays
      lock.unlock();
      log(fmt::format("[文件] 写入失败: {}", r.error()));
      acknowledge(id, 0, "写入失败");
      return;
    }
    cur_->got += static_cast<std::int64_t>(data.size());
    got = cur_->got;
  }
  acknowledge(id, got, "");
}

void fileReceiver::finish(const proto::FileMeta& meta) {
  std::unique_ptr<recvFile> done;
  {
    std::lock_guard lock(mu_);
    if (!cur_ || cur_->id != meta.ID) return;
    done = std::move(cur_);
  }
  done->f.close();
  if (!meta.Error.empty()) {
    log(fmt::format("[文件] 接收中止: {}", base::printable(meta.Error)));
    std::error_code ec;
    fs::remove(dest_ / utf8Path(done->name), ec);
    return;
  }
  if (done->size <= 0 || done->got == done->size) {
    log(fmt::format("[文件] 已保存 {}（{} 字节）到 {}", done->name, done->got, dest_.string()));
  } else {
    log(fmt::format("[文件] 接收不完整：{}/{} 字节，已保留", done->got, done->size));
  }
}

void fileReceiver::acknowledge(std::uint32_t id, std::int64_t ack, std::string fail) {
  if (!send_) return;
  (void)send_(proto::encodeJSONFrame(proto::TypeFileAck, proto::FileAck{id, ack, std::move(fail)}));
}

void fileReceiver::log(const std::string& line) {
  if (logger_) logger_->Print(line);
}

}  // namespace orbivane::host
