/*
 * Implements files, folder creation, user folders and the standard writers on POSIX calls. A File
 * owns one descriptor, with -1 meaning closed; open, move and close keep that rule, and the other
 * operations check it before they touch the system. Failed system calls become errors that carry
 * errno. The folder lookups share one environment reader, and the standard writers are single
 * shared objects so that their locks cover all callers in the process.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace orbivane::base {

Result<File> File::Open(const fs::path& path, unsigned flags, unsigned perm) {
  int oflags = O_CLOEXEC;
  if ((flags & kRead) && (flags & kWrite)) {
    oflags |= O_RDWR;
  } else if (flags & kWrite) {
    oflags |= O_WRONLY;
  } else {
    // Without kWrite the file is opened for reading, even if kRead is not given either.
    oflags |= O_RDONLY;
  }
  if (flags & kCreate) oflags |= O_CREAT;
  if (flags & kTruncate) oflags |= O_TRUNC;
  if (flags & kAppend) oflags |= O_APPEND;
  if (flags & kExclusive) oflags |= O_EXCL | O_NOFOLLOW;
  int fd;
  do {
    // A signal can interrupt a blocking open, so EINTR is retried. The process umask may clear
    // bits of perm on creation.
    fd = ::open(path.c_str(), oflags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sys_error("open", path.string(), errno));
  return File(fd, path);
}

// Setting the source to -1 leaves one owner; otherwise both destructors would close the same
// descriptor.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

// The current file is closed first, or its descriptor would leak; a close error is dropped here.
// The self-check keeps an object from closing the descriptor it is about to keep.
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

// Loops because write() may accept only part of the data, so success means that all bytes were
// taken. On an error the count so far is not returned, though part of the data may already be in
// the file.
Result<std::size_t> File::Write(std::string_view bytes) {
  if (fd_ < 0) return fail(closed_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("write", path_.string(), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Makes one successful read and may return fewer bytes than asked for, so callers loop until 0. An
// empty span also gives 0, which looks the same as the end of the file.
Result<std::size_t> File::Read(std::span<char> out) {
  if (fd_ < 0) return fail(closed_error());
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sys_error("read", path_.string(), errno));
  }
}

Result<std::int64_t> File::Size() const {
  if (fd_ < 0) return fail(closed_error());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(sys_error("stat", path_.string(), errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<void> File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close so that the object counts as closed even if the call fails. The
  // system may reuse the number at once, and a second close could then hit an unrelated file.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(sys_error("close", path_.string(), errno));
  return {};
}

// Recurses up to the nearest existing folder and creates the missing ones on the way back: with
// only /a present, /a/b/c makes /a/b, then /a/b/c. stat follows links, so a link to a folder
// counts as a folder.
Result<void> make_dirs(const fs::path& path, unsigned perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sys_error("mkdir", path.string(), ENOTDIR));
  }
  const fs::path parent = path.parent_path();
  // Ends the recursion: a relative name such as "a" has an empty parent, and the root is its own
  // parent.
  if (!parent.empty() && parent != path) {
    if (auto r = make_dirs(parent, perm); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    // Saved first because the stat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sys_error("mkdir", path.string(), err));
  }
  return {};
}

namespace {

// An absolute path from the environment, or nothing.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Tries the variable, then HOME. env_dir treats unset, empty and relative values alike, so a
// relative HOME also leads to the error.
Result<fs::path> xdg_dir(const char* var, const char* fallback_below_home) {
  if (auto d = env_dir(var)) return *d;
  if (auto home = env_dir("HOME")) return *home / fallback_below_home;
  return fail(errorf("neither ${} nor $HOME are defined", var));
}

// The process's standard streams, written with one write() per chunk.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    // Held over the whole loop, so that a write split into several chunks is not interleaved with
    // another thread's output through this object.
    std::lock_guard lock(mu_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sys_error("write", fd_ == 1 ? "/dev/stdout" : "/dev/stderr", errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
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

Result<fs::path> home_dir() {
  if (auto home = env_dir("HOME")) return *home;
  return fail(Error("$HOME is not defined"));
}

Result<fs::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> user_state_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }
Result<fs::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> user_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

fs::path temp_dir() {
  if (auto d = env_dir("TMPDIR")) return *d;
  return "/tmp";
}

std::shared_ptr<Writer> standard_output() {
  // Initialised once, even with concurrent first calls. Sharing one object matters because its
  // mutex only orders writes made through it.
  static const auto w = std::make_shared<FdWriter>(1);
  return w;
}

std::shared_ptr<Writer> standard_error() {
  static const auto w = std::make_shared<FdWriter>(2);
  return w;
}

std::shared_ptr<Writer> discard_writer() {
  static const auto w = std::make_shared<DiscardWriter>();
  return w;
}

}  // namespace orbivane::base
