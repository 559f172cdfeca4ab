// Files and folders: a small owner of an open file, whole-file helpers and the
// user's standard folders.
#pragma once

#include "base/error.hpp"
#include "base/io.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace orbivane::base {

namespace fs = std::filesystem;

class File final : public Writer, public Closer {
 public:
  enum Flags : unsigned {
    kRead = 1,
    kWrite = 2,
    kCreate = 4,
    kTruncate = 8,
    kAppend = 16,
    // With kCreate: only a new file; anything at the name (a file, a symbolic link)
    // fails the open, and a link is never followed.
    kExclusive = 32,
  };
  // Opens path with the flags; perm applies when the file is created.
  static Result<File> Open(const fs::path& path, unsigned flags, unsigned perm = 0600);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File() override;

  bool IsOpen() const { return fd_ >= 0; }
  Result<std::size_t> Write(std::string_view bytes) override;
  // Reads up to out.size() bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<char> out);
  Result<std::int64_t> Size() const;
  // Closes the file; a second close returns success.
  Result<void> Close() override;

 private:
  explicit File(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
};

// Reads a whole file; fails when it is larger than max_bytes.
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes);
// Creates or replaces path with data in one write, permission perm.
Result<void> write_file(const fs::path& path, std::string_view data, unsigned perm);

// Creates path and its missing parents with permission perm (existing folders are
// left as they are).
Result<void> make_dirs(const fs::path& path, unsigned perm);

// The user's folders (XDG base directories on Linux; relative values are ignored).
Result<fs::path> home_dir();
Result<fs::path> user_config_dir();  // $XDG_CONFIG_HOME, else ~/.config
Result<fs::path> user_state_dir();   // $XDG_STATE_HOME, else ~/.local/state (Windows: %APPDATA%)
Result<fs::path> user_data_dir();    // $XDG_DATA_HOME, else ~/.local/share
Result<fs::path> user_cache_dir();   // $XDG_CACHE_HOME, else ~/.cache
fs::path temp_dir();                 // $TMPDIR, else /tmp

}  // namespace orbivane::base
