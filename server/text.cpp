/*
 * Makes text fit to show in a terminal and lines it up in columns. PrintSafe and DisplayWidth both
 * walk a string one decoded character at a time, the first copying or escaping it, the second
 * adding up columns with the help of the range checks at the top. FormatTable measures and pads
 * its cells but does not escape them, so they must go through PrintSafe first. No state is kept
 * between calls.
 */
#include "server/text.hpp"

#include "base/utf.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace orbivane::server {

namespace {

bool between(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Characters that change how the text around them shows without showing
// themselves: direction marks, embeddings, overrides and isolates, separators.
bool invisibleFormat(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || between(c, 0x2028, 0x202E) ||
         between(c, 0x2066, 0x2069) || c == 0xFEFF;
}

// Includes the zero-width characters 0x200B to 0x200D, which PrintSafe passes through unescaped,
// so they must count as no columns here.
bool combining(char32_t c) {
  return between(c, 0x0300, 0x036F) || between(c, 0x1AB0, 0x1AFF) || between(c, 0x1DC0, 0x1DFF) ||
         between(c, 0x20D0, 0x20FF) || between(c, 0xFE00, 0xFE0F) || between(c, 0xFE20, 0xFE2F) ||
         between(c, 0x200B, 0x200D);
}

bool wide(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (const auto& [lo, hi] : kWide) {
    if (between(c, lo, hi)) return true;
  }
  return false;
}

}  // namespace

std::string PrintSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune r = base::decode_rune(s);
    const std::string_view bytes = s.substr(0, r.size);
    s.remove_prefix(r.size);
    // A malformed byte decodes as U+FFFD of size 1; a real U+FFFD takes 3 bytes.
    if (r.rune == base::kReplacementChar && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      continue;
    }
    const char32_t c = r.rune;
    switch (c) {
      // continue goes on with the outer loop, so an escaped character is not written a second time
      // below.
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (between(c, 0x80, 0x9F) || invisibleFormat(c)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += bytes;
    }
  }
  return out;
}

std::size_t DisplayWidth(std::string_view s) {
  std::size_t width = 0;
  while (!s.empty()) {
    const base::DecodedRune r = base::decode_rune(s);
    s.remove_prefix(r.size);
    if (combining(r.rune)) continue;
    width += wide(r.rune) ? 2 : 1;
  }
  return width;
}

std::string FormatTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      line += row[i];
      // Cannot go below zero, as widths[i] is the largest width in the column. A cell 4 columns
      // wide in a column of 5 gets one blank here, then the two between columns.
      if (i + 1 < row.size()) line.append(widths[i] - DisplayWidth(row[i]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace orbivane::server
