// The text forms the program prints: durations like 2m5s, quoted texts, lists in
// square brackets, left-aligned padding by characters.
#pragma once

#include "base/clock.hpp"

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace orbivane::base {

// "45s", "2m5s", "1h0m7s", "153ms", "1.204s", "1.5µs", "0s": the shortest form with
// unit letters, no zero leading units, no trailing zeros in the fraction.
std::string format_duration(Duration d);

// d rounded to a multiple of m (halves away from zero); d itself when m <= 0.
Duration round_duration(Duration d, Duration m);

// A text in double quotes, with \" \\ \n \t ... escapes, \xNN for bytes that are not
// UTF-8 and \uNNNN for characters that do not print; printable characters (Chinese
// included) stay as they are.
std::string quote(std::string_view s);

// "true" / "false".
inline std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The elements in square brackets separated by blanks: [a b c]. Elements are
// written with fmt's "{}".
template <class Range>
std::string list_text(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// s followed by blanks up to width characters (code points); s unchanged when it is
// already as long.
std::string pad_right(std::string_view s, std::size_t width);

// s without white space at either end (Unicode's, not only ASCII's: texts pasted from
// anywhere may carry it).
std::string_view trim_space(std::string_view s);
// Text from the other side of a session as it may go into a log line or a file name:
// without C0 and C1 control characters (line breaks included), DEL, and the bidi
// overrides and isolates (U+202A–U+202E, U+2066–U+2069) that reorder what follows;
// malformed UTF-8 becomes U+FFFD.
std::string printable(std::string_view s);
// s with ASCII letters lower-cased.
std::string ascii_lower(std::string_view s);

// s as one word of a POSIX shell line: single-quoted, a ' inside written '\''.
std::string shell_quote(std::string_view s);

}  // namespace orbivane::base
