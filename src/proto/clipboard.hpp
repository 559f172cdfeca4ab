// Clipboard text (type 13): a 32-bit length at 16, then UTF-8 text.
#pragma once

#include "proto/proto.hpp"

namespace orbivane::proto {

// Longest text one frame carries; longer text is cut at a character boundary.
inline constexpr std::size_t kMaxClipboardText = 0x80000;

// Text longer than kMaxClipboardText is cut to it, then back to the start of the
// character the cut would split (stopping at the first byte).
base::Bytes EncodeClipboard(std::string_view text);
// Bytes after the declared text are ignored.
base::Result<std::string> DecodeClipboard(std::span<const std::uint8_t> frame);

}  // namespace orbivane::proto
