// Platform-free parts of the viewer window shared by its backends: the last presented
// picture, handed from Present's thread to the window thread, and small rules.
#pragma once

#include "codec/jpeg.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbivane::ui {

// Window systems take 16-bit sizes; no remote screen is larger.
inline constexpr int kMaxSide = 32767;

class Frame {
 public:
  struct Stored {
    bool stored = false;  // false: the picture was not usable and is dropped
    bool first = false;   // the first picture: the window is to be fitted to it now
    bool wake = false;    // no picture was waiting: the window thread must be woken
  };

  // Any thread. Converts the picture to B,G,R,A with alpha 255 (the layout of a 32-bit
  // little-endian X or Windows bitmap). A picture without area, larger than kMaxSide
  // on a side or with fewer than W×H×4 bytes is dropped. The buffer is reallocated
  // only when the size changes.
  Stored Store(const codec::Picture& picture);

  // Size of the last picture; (0, 0) before the first.
  std::pair<int, int> Size() const;

  // Window thread. When a picture has arrived since the last call, calls
  // use(w, h, pixels) under the lock (so the pixels stay valid while it runs) and
  // returns true. Pictures stored in between count once.
  template <class F>
  bool Take(F&& use) {
    std::lock_guard lock(mu_);
    if (!pending_) return false;
    pending_ = false;
    use(remoteW_, remoteH_, std::span<const std::uint8_t>(pixels_));
    return true;
  }

  // Window thread: the last picture is to be taken again (it could not be shown).
  void Again() {
    std::lock_guard lock(mu_);
    pending_ = remoteW_ > 0;
  }

 private:
  mutable std::mutex mu_;
  int remoteW_ = 0, remoteH_ = 0;
  std::vector<std::uint8_t> pixels_;
  bool fitted_ = false;
  bool pending_ = false;
};

// The code a key message of the session carries for a key's virtual-key code: a
// modifier of either side is named by its generic code (Shift 0x10, Control 0x11, Alt
// 0x12), as Windows' key messages name it.
std::uint16_t messageVK(std::uint16_t vk);

// A window title as the window system takes it: valid UTF-8 (malformed bytes become
// U+FFFD); nothing for a text holding a NUL character.
std::optional<std::string> windowTitle(std::string_view text);

}  // namespace orbivane::ui
