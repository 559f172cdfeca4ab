// user-dirs.dirs text into the download folder: never crashes, and whatever it yields
// is an absolute folder without trailing slash, NUL or line break.
#include "host/user_dirs.hpp"

#include <cstdlib>

namespace {

void check(const std::optional<std::string>& dir, bool homeEmpty, std::string_view text) {
  if (!dir) return;
  if (dir->empty() || dir->front() != '/') std::abort();
  if (dir->size() > 1 && dir->back() == '/') std::abort();
  if (dir->find('\0') != std::string::npos || dir->find('\n') != std::string::npos) std::abort();
  // Without a home only literal absolute values can come out, and they are in the text.
  if (homeEmpty && dir->size() > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(orbivane::host::parseUserDirs(text, "XDG_DOWNLOAD_DIR", "/home/fuzz"), false, text);
  check(orbivane::host::parseUserDirs(text, "XDG_DOWNLOAD_DIR", "/"), false, text);
  check(orbivane::host::parseUserDirs(text, "XDG_DOWNLOAD_DIR", ""), true, text);
  return 0;
}
