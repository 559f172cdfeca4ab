// Names that come in requests and are shown elsewhere later (device aliases,
// nicknames, token labels): what is stored of them.
#pragma once

#include <string>
#include <string_view>

namespace orbivane::server {

// Without C0 and C1 control characters, DEL and the bidirectional embeddings,
// overrides, isolates and marks, which could hide or reorder what a page or a log
// shows; tabs and line breaks become blanks; blanks at both ends trimmed.
// Malformed UTF-8 bytes become U+FFFD.
std::string CleanName(std::string_view text);

}  // namespace orbivane::server
