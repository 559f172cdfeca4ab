/*
 * Implements the same file, folder and writer functions on the Windows C runtime and shell. A File
 * owns a runtime descriptor, with -1 meaning closed, and files and standard streams share one
 * chunked write loop. User folders come from the environment first and from the shell otherwise.
 * The standard writers are created on first use, which also switches their stream to binary mode.
 */
#include "base/file.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace orbivane::base {

// The C runtime's descriptors over Windows handles, opened in binary mode and not
// inherited by the programs we start. Permissions have no meaning beyond read-only.
Result<File> File::Open(const fs::path& path, unsigned flags, unsigned perm) {
  int oflags = _O_BINARY | _O_NOINHERIT;
  if ((flags & kRead) && (flags & kWrite)) {
    oflags |= _O_RDWR;
  } else if (flags & kWrite) {
    oflags |= _O_WRONLY;
  } else {
    oflags |= _O_RDONLY;
  }
  if (flags & kCreate) oflags |= _O_CREAT;
  if (flags & kTruncate) oflags |= _O_TRUNC;
  if (flags & kAppend) oflags |= _O_APPEND;
  // CREATE_NEW underneath: fails on any existing name, links included.
  if (flags & kExclusive) oflags |= _O_EXCL;
  // Only the owner's write bit matters: 0600 & 0200 is non-zero and gives a writable file, while
  // 0400 gives a read-only one.
  const int pmode = (perm & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  // The wide variant matches the native path type, so names outside the current code page still
  // open.
  const int fd = ::_wopen(path.c_str(), oflags, pmode);
  if (fd < 0) return fail(sys_error("open", path.string(), errno));
  return File(fd, path);
}

// The source gives up the descriptor, so that its destructor closes nothing.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

// Closes the file held so far before taking over the other one; on self-assignment that would lose
// the descriptor, hence the check.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

namespace {

// _write takes an unsigned int count; large buffers go in pieces.
constexpr std::size_t kMaxChunk = 1u << 30;

// Repeats until all bytes are taken, as _write may accept fewer than asked. The name is used only
// for the error text.
Result<std::size_t> write_all(int fd, std::string_view bytes, std::string_view name) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The cap of 2^30 fits both the unsigned count and the int that _write returns. A buffer of 3
    // * 2^30 bytes thus takes at least three calls.
    const auto chunk = static_cast<unsigned>(std::min(bytes.size() - done, kMaxChunk));
    const int n = ::_write(fd, bytes.data() + done, chunk);
    if (n < 0) return fail(sys_error("write", name, errno));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

Result<std::size_t> File::Write(std::string_view bytes) {
  if (fd_ < 0) return fail(closed_error());
  return write_all(fd_, bytes, path_.string());
}

Result<std::size_t> File::Read(std::span<char> out) {
  if (fd_ < 0) return fail(closed_error());
  // A larger buffer is filled only up to the cap; callers already have to accept short reads and
  // continue until 0.
  const auto chunk = static_cast<unsigned>(std::min(out.size(), kMaxChunk));
  const int n = ::_read(fd_, out.data(), chunk);
  if (n < 0) return fail(sys_error("read", path_.string(), errno));
  return static_cast<std::size_t>(n);
}

Result<std::int64_t> File::Size() const {
  if (fd_ < 0) return fail(closed_error());
  // The 64-bit variant reports sizes beyond what a 32-bit field could hold.
  struct _stat64 st {};
  if (::_fstat64(fd_, &st) != 0) return fail(sys_error("stat", path_.string(), errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<void> File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before closing, so a failed close is not repeated by the destructor on a number that
  // may have been reused.
  fd_ = -1;
  if (::_close(fd) != 0) return fail(sys_error("close", path_.string(), errno));
  return {};
}

// Parent first, as on POSIX, so that a file in the way is the path the error names.
Result<void> make_dirs(const fs::path& path, unsigned perm) {
  std::error_code ec;
  // The error_code overload does not throw. A missing path, or one whose status can't be read,
  // passes both checks below and goes on to the creation step, which reports the failure.
  const auto st = fs::status(path, ec);
  if (fs::is_directory(st)) return {};
  if (fs::exists(st)) return fail(sys_error("mkdir", path.string(), ENOTDIR));
  const fs::path parent = path.parent_path();
  // Stops at a relative name without a parent and at the root, whose parent is itself.
  if (!parent.empty() && parent != path) {
    if (auto r = make_dirs(parent, perm); !r) return r;
  }
  fs::create_directory(path, ec);
  // Someone else may have made it in the meantime.
  if (ec && !fs::is_directory(path)) return fail(errorf("mkdir {}: {}", path.string(), ec.message()));
  return {};
}

namespace {

// Unset, empty and relative values all count as absent, so callers move on to their next source.
std::optional<fs::path> env_dir(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  if (v == nullptr || *v == L'\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// A known folder of the user's (the environment first, as Windows sets it, then the shell).
Result<fs::path> known_dir(const wchar_t* var, int csidl, std::string_view name) {
  if (auto d = env_dir(var)) return *d;
  // SHGetFolderPathW takes no buffer length and expects room for MAX_PATH characters.
  wchar_t buf[MAX_PATH];
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf))) return fs::path(buf);
  // The name repeats the variable in narrow characters because the message is a narrow string; it
  // reads, for example, "%APPDATA% is not defined".
  return fail(errorf("%{}% is not defined", name));
}

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    // Covers all chunks of one call, so output from other threads using this object can't land
    // between them.
    std::lock_guard lock(mu_);
    return write_all(fd_, bytes, fd_ == 1 ? "stdout" : "stderr");
  }

 private:
  int fd_;
  std::mutex mu_;
};

class DiscardWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

}  // namespace

Result<fs::path> home_dir() { return known_dir(L"USERPROFILE", CSIDL_PROFILE, "USERPROFILE"); }
Result<fs::path> user_config_dir() { return known_dir(L"APPDATA", CSIDL_APPDATA, "APPDATA"); }
// Logs and other state live with the configuration, in the roaming folder.
Result<fs::path> user_state_dir() { return known_dir(L"APPDATA", CSIDL_APPDATA, "APPDATA"); }
Result<fs::path> user_data_dir() { return known_dir(L"APPDATA", CSIDL_APPDATA, "APPDATA"); }
Result<fs::path> user_cache_dir() { return known_dir(L"LOCALAPPDATA", CSIDL_LOCAL_APPDATA, "LOCALAPPDATA"); }

fs::path temp_dir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // 0 means failure, and a value above MAX_PATH is the size a larger buffer would need; in both
  // cases buf holds no usable path. On success n excludes the terminating NUL, so the string below
  // takes exactly n characters.
  if (n == 0 || n > MAX_PATH) return fs::path(L"C:\\Windows\\Temp");
  return fs::path(std::wstring(buf, n));
}

std::shared_ptr<Writer> standard_output() {
  // The lambda runs once, on the first call. Binary mode stops the runtime from expanding "\n" to
  // "\r\n"; it is set on the descriptor, so it affects other runtime output to it as well.
  static const auto w = [] {
    ::_setmode(1, _O_BINARY);
    return std::make_shared<FdWriter>(1);
  }();
  return w;
}

std::shared_ptr<Writer> standard_error() {
  // Descriptor 2 needs its own switch, since the mode is kept per descriptor.
  static const auto w = [] {
    ::_setmode(2, _O_BINARY);
    return std::make_shared<FdWriter>(2);
  }();
  return w;
}

std::shared_ptr<Writer> discard_writer() {
  static const auto w = std::make_shared<DiscardWriter>();
  return w;
}

}  // namespace orbivane::base
