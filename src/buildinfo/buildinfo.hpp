// What was built, from what, when and with what.
#pragma once

#include <string>
#include <string_view>

namespace orbivane::buildinfo {

// The client version, compared by the update check and shown on the page.
inline constexpr std::string_view Version = "1.13.0";

// The service operator's address (an https URL), set once in the build.
inline constexpr std::string_view DefaultServer = ORBIVANE_DEFAULT_SERVER;

std::string_view Revision();   // 7-digit commit id ("0000000" outside a git checkout)
std::string_view BuildTime();  // ISO 8601 UTC, e.g. 2026-12-15T05:24:37Z
std::string_view OS();         // "linux", "windows"
std::string_view Arch();       // "amd64", "arm64", "386"
std::string_view Toolchain();  // compiler name and version, e.g. "g++ 12.2.0"

// "1.13.0 (commit 1a2b3c4, built 2026-12-15T05:24:37Z, linux/amd64, g++ 12.2.0)"
std::string VersionLine();

namespace generated {
extern const char kRevision[];
extern const char kBuildTime[];
}  // namespace generated

}  // namespace orbivane::buildinfo
