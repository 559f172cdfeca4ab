/*
 * Packs clipboard text into a frame and unpacks it, checking size, type, declared length and
 * encoding in that order.
 */
#include "proto/clipboard.hpp"

#include "base/utf.hpp"

namespace orbivane::proto {

base::Bytes EncodeClipboard(std::string_view text) {
  if (text.size() > kMaxClipboardText) {
    // text[cut] is the first byte dropped. If a three-byte character starts at 0x7FFFF, that byte
    // is a continuation, so cut steps back to 0x7FFFF and the whole character goes.
    std::size_t cut = kMaxClipboardText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  base::Bytes out = detail::newFrame(TypeClipboard, 4 + text.size());
  base::store_le32(&out[kHeaderSize], static_cast<std::uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), out.begin() + kHeaderSize + 4);
  return out;
}

base::Result<std::string> DecodeClipboard(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize + 4) return base::fail("剪贴板帧长度不足");
  if (!detail::hasMagic(frame) || frame[3] != TypeClipboard) return base::fail("不是剪贴板帧");
  const std::uint32_t n = base::load_le32(&frame[kHeaderSize]);
  // The size check above keeps this subtraction from wrapping.
  if (n > frame.size() - kHeaderSize - 4) return base::fail("剪贴板正文长度与声明不符");
  const std::string_view text(reinterpret_cast<const char*>(frame.data()) + kHeaderSize + 4, n);
  if (!base::valid_utf8(text)) return base::fail("剪贴板正文不是合法 UTF-8");
  return std::string(text);
}

}  // namespace orbivane::proto
