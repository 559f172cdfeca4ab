// The configuration's files on Linux: whole-file replacement through a synced
// temporary file and rename, the machine id, the host name and the kernel's release.
#include "app/config.hpp"
#include "app/config_files.hpp"
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace orbivane::app {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

std::string detail::machineID() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = base::read_file(p, 4096)) {
      if (auto id = trimmed(*text); !id.empty()) return id;
    }
  }
  return {};
}

namespace {

class uniqueFd {
 public:
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { (void)close(); }
  int get() const { return fd_; }
  // Linux releases the descriptor even when close reports EINTR; never retry.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc != 0 && errno != EINTR ? -1 : 0;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it was put in place.
class tempFile {
 public:
  explicit tempFile(fs::path p) : path_(std::move(p)) {}
  tempFile(tempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  tempFile& operator=(tempFile&&) = delete;
  ~tempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  // The file was renamed into place; nothing left to remove.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// A synced file beside target, permission 0600, holding data. The name starts with a
// dot and ends in random letters so it never collides with a real file.
base::Result<tempFile> writeTemp(const fs::path& target, std::string_view data) {
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mkostemp makes it 0600
  if (fd < 0) return base::fail(base::sys_error("create", pattern, errno));
  uniqueFd file(fd);
  tempFile temp(pattern);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sys_error("write", pattern, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return base::fail(base::sys_error("fsync", pattern, errno));
  if (file.close() != 0) return base::fail(base::sys_error("close", pattern, errno));
  return temp;
}

// So that the new name survives a crash too; failures only weaken durability.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  uniqueFd dir(fd);
  (void)::fsync(dir.get());
}

}  // namespace

base::Result<void> detail::replaceFile(const fs::path& target, std::string_view data) {
  auto temp = writeTemp(target, data);
  if (!temp) return base::fail(temp.error());
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return base::fail(base::sys_error("rename", target.string(), errno));
  }
  temp->release();
  syncFolder(target.parent_path());
  return {};
}

// Like replaceFile, but an existing target is left alone (false is returned).
base::Result<bool> detail::createFile(const fs::path& target, std::string_view data) {
  auto temp = writeTemp(target, data);
  if (!temp) return base::fail(temp.error());
  if (::link(temp->path().c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return base::fail(base::sys_error("link", target.string(), errno));
  }
  syncFolder(target.parent_path());
  return true;
}

std::string hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux 设备";
  return name;
}

std::string osVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return std::string("Linux ") + u.release;
}

}  // namespace orbivane::app
