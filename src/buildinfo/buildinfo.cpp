/*
 * Joins the version constant, the generated commit and build time, and the platform and compiler
 * chosen by preprocessor macros into one line of text.
 */
#include "buildinfo/buildinfo.hpp"

#include <fmt/core.h>

namespace orbivane::buildinfo {

std::string_view Revision() { return generated::kRevision; }
std::string_view BuildTime() { return generated::kBuildTime; }

std::string_view OS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view Arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Clang defines __GNUC__ too, so it has to be tested first or it would be reported as g++.
std::string_view Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;  // Debian's mingw-w64 says only "12-posix"
#else
  return "unknown";
#endif
}

std::string VersionLine() {
  return fmt::format("{} (commit {}, built {}, {}/{}, {})", Version, Revision(), BuildTime(), OS(), Arch(),
                     Toolchain());
}

}  // namespace orbivane::buildinfo
