// The whole-file helpers, on top of each platform's File.
#include "base/file.hpp"

namespace orbivane::base {

// Reads until a read returns 0 instead of asking for the size first, so the limit holds even if
// the file grows meanwhile.
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto file = File::Open(path, File::kRead);
  if (!file) return fail(file.error());
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Tested before appending, so data stays within max_bytes; a file of exactly that size passes.
    if (data.size() + *n > max_bytes) {
      return fail(errorf("read {}: file is larger than {} bytes", path.string(), max_bytes));
    }
    data.append(buf, *n);
  }
  return data;
}

Result<void> write_file(const fs::path& path, std::string_view data, unsigned perm) {
  auto file = File::Open(path, File::kWrite | File::kCreate | File::kTruncate, perm);
  if (!file) return fail(file.error());
  if (auto n = file->Write(data); !n) return fail(n.error());
  // Returns the result of Close, because the destructor would drop a close error.
  return file->Close();
}

}  // namespace orbivane::base
