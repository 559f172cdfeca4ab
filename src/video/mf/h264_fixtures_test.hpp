// The H.264 conformance streams for tests on either platform: where they are, and
// their access units cut by NAL unit types alone (no decoder library involved).
#pragma once

#include "base/bytes.hpp"
#include "video/mf/mf.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orbivane::video::fixture {

inline base::Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The streams' folder (ORBIVANE_H264_FIXTURES of the build). A Windows build made here
// has a Unix path for it; under wine the Unix root is drive Z:.
inline std::filesystem::path dir() {
  const std::string built(ORBIVANE_H264_FIXTURES);
  std::error_code ec;
#ifdef _WIN32
  if (!std::filesystem::exists(built, ec) && built.starts_with("/")) return std::filesystem::path("Z:" + built);
#endif
  return built;
}

inline base::Bytes stream(const std::string& name) { return readFile(dir() / "openh264_res" / name); }

// The access units of an Annex B stream: a new one begins at an access unit delimiter,
// SEI or parameter set after a picture's slices, or at a slice that starts a picture
// (first_mb_in_slice 0, the first bit after the NAL header).
inline std::vector<base::Bytes> accessUnits(std::span<const std::uint8_t> s) {
  std::vector<std::size_t> starts;  // offsets of the start codes, with a fourth leading zero
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<base::Bytes> aus;
  std::size_t begin = 0;
  bool slices = false;
  for (const std::size_t at : starts) {
    const std::size_t header = at + (s[at + 2] == 0 ? 4 : 3);
    if (header >= s.size()) break;
    const int type = s[header] & 0x1F;
    const bool vcl = type == 1 || type == 5;
    const bool startsPicture = vcl && header + 1 < s.size() && (s[header + 1] & 0x80) != 0;
    const bool prefix = type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    if (slices && (prefix || startsPicture)) {
      aus.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(at));
      begin = at;
      slices = false;
    }
    if (vcl) slices = true;
  }
  if (!starts.empty() && begin < s.size()) aus.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(begin), s.end());
  return aus;
}

inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Why this system has no H.264 decoder to test, when it is wine without the GStreamer
// parts its decoder is made of; nothing otherwise (a real system without one fails).
inline std::optional<std::string> wineLacksDecoder() {
  if (!underWine()) return std::nullopt;
  static const bool missing = [] {
    if (!mf::Startup()) return true;
    auto r = mf::eachTransform(mf::kCategoryVideoDecoder, {mf::kMediaTypeVideo, mf::kVideoFormatH264},
                               {mf::kMediaTypeVideo, mf::kVideoFormatNV12},
                               [](mf::TransformPtr, const std::string&, bool) -> base::Result<void> { return {}; });
    return !r;
  }();
  if (!missing) return std::nullopt;
  return "wine's H.264 decoder needs GStreamer's h264parse and openh264dec (Debian: gstreamer1.0-plugins-bad)";
}

}  // namespace orbivane::video::fixture
