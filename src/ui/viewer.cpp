/*
 * Works out where the remote picture sits in the window, and passes the latest picture from the
 * presenting thread to the window thread. mapPoint inverts the placement fitRect computes, so a
 * click lands on the pixel drawn beneath it. Store fills the buffer and raises pending_ under mu_,
 * and Take clears it under the same lock. The other functions are stateless conversions of sizes,
 * wheel deltas, key codes and titles.
 */
#include "ui/viewer.hpp"

#include "base/utf.hpp"
#include "ui/viewer_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orbivane::ui {

FitRect fitRect(int cw, int ch, int remoteW, int remoteH) {
  if (cw <= 0 || ch <= 0 || remoteW <= 0 || remoteH <= 0) return {};
  const double scale = std::min(static_cast<double>(cw) / remoteW, static_cast<double>(ch) / remoteH);
  const int dw = static_cast<int>(remoteW * scale);
  const int dh = static_cast<int>(remoteH * scale);
  return {.scale = scale, .dw = dw, .dh = dh, .ox = (cw - dw) / 2, .oy = (ch - dh) / 2};
}

std::pair<int, int> mapPoint(int x, int y, int cw, int ch, int remoteW, int remoteH) {
  const FitRect f = fitRect(cw, ch, remoteW, remoteH);
  if (f.scale <= 0) return {0, 0};
  // Clamping comes before the cast, so bar points stay on valid pixels: at scale 0.5, x 5000 gives
  // 10000, then 1599 for width 1600.
  const double rx = std::clamp((x - f.ox) / f.scale, 0.0, static_cast<double>(remoteW - 1));
  const double ry = std::clamp((y - f.oy) / f.scale, 0.0, static_cast<double>(remoteH - 1));
  return {static_cast<int>(rx), static_cast<int>(ry)};
}

std::pair<int, int> firstFitClientSize(int remoteW, int remoteH, int screenW, int screenH) {
  if (remoteW <= 0 || remoteH <= 0) return {0, 0};
  // Multiplying in 64 bits keeps side * 9 from overflowing int.
  const auto limit = [](int side) { return static_cast<int>(std::int64_t{side} * 9 / 10); };
  const auto fit = [](int want, int lim) { return lim > 0 && lim < want ? lim : want; };
  return {fit(remoteW, limit(screenW)), fit(remoteH, limit(screenH))};
}

int wheelNotches(int delta) {
  const int notches = delta / 120;
  if (notches != 0) return notches;
  return delta > 0 ? 1 : -1;
}

Frame::Stored Frame::Store(const codec::Picture& picture) {
  const int w = picture.W, h = picture.H;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return {};
  // With both sides capped at 32767 the product is at most 4,294,705,156, which fits even a 32-bit
  // size_t.
  const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  if (picture.RGBA.size() < size) return {};

  std::lock_guard lock(mu_);
  if (w != remoteW_ || h != remoteH_ || pixels_.size() != size) {
    pixels_.assign(size, 0);
    remoteW_ = w;
    remoteH_ = h;
  }
  const std::uint8_t* src = picture.RGBA.data();
  std::uint8_t* dst = pixels_.data();
  for (std::size_t i = 0; i < size; i += 4) {
    dst[i + 0] = src[i + 2];
    dst[i + 1] = src[i + 1];
    dst[i + 2] = src[i + 0];
    dst[i + 3] = 0xFF;
  }
  // Both flags must be read before the next two lines set them.
  Stored out{.stored = true, .first = !fitted_, .wake = !pending_};
  fitted_ = true;
  pending_ = true;
  return out;
}

std::pair<int, int> Frame::Size() const {
  std::lock_guard lock(mu_);
  return {remoteW_, remoteH_};
}

std::uint16_t messageVK(std::uint16_t vk) {
  switch (vk) {
    case 0xA0:
    case 0xA1: return 0x10;
    case 0xA2:
    case 0xA3: return 0x11;
    case 0xA4:
    case 0xA5: return 0x12;
    default: return vk;
  }
}

std::optional<std::string> windowTitle(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (base::valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    // A malformed byte may grow to the three bytes of U+FFFD, so out can exceed its reserve.
    const base::DecodedRune r = base::decode_rune(text);
    base::append_utf8(out, r.rune);
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace orbivane::ui
