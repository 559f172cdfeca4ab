// Text on the desktop's clipboard. Platform free; the Linux backend serves the X11
// CLIPBOARD selection from its own thread (clipboard_x11.cpp).
//
// Thread rules: any thread. Nothing waits long: reading from another program that does
// not answer within kReadWait is the busy error, never a hang, and every call ends
// within a few seconds whatever the other programs do.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orbivane::clipboard {

// Longest text GetText returns, in UTF-16 units (1 MiB of UTF-16); longer ones are cut
// there, on a character boundary.
constexpr std::size_t kMaxUnits = 524'288;

// How long GetText waits for each answer of the program that holds the clipboard (its
// first answer, and each piece of a long text); past it the clipboard is busy.
constexpr base::Duration kReadWait = std::chrono::seconds(1);
// A whole read from another program, however long its text, ends within this.
constexpr base::Duration kReadLimit = std::chrono::seconds(4);

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; empty (and no error) when it holds none or only other
  // formats. "剪贴板被占用" when the owner does not hand it over in time.
  virtual base::Result<std::string> GetText() = 0;
  // Puts text on the clipboard (the session's sync). A text with a zero character is
  // refused before the clipboard is touched. Errors: "剪贴板被占用", "写入剪贴板失败".
  virtual base::Result<void> SetText(std::string_view text) = 0;
  // Puts text on the clipboard (the copy buttons). Errors: "打开剪贴板失败（可能被其它程序占用）",
  // "写入剪贴板失败"; a text with a zero character empties the clipboard and then fails.
  virtual base::Result<void> SetClipboard(std::string_view text) = 0;
};

// The desktop's clipboard (X11: the display named by DISPLAY; an error when it cannot
// be opened). The text put on it stays served until another program takes the clipboard
// or the object ends.
base::Result<std::unique_ptr<Clipboard>> Open();

}  // namespace orbivane::clipboard
