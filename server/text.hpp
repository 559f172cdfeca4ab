// Text for a terminal: values from the database shown so that they cannot move the
// cursor, recolour the screen or reorder what follows, and tables aligned by the
// width characters take on screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::server {

// s with every control character, invisible direction mark and malformed byte
// written as an escape (\n, \t, \x1b, \u202e) and "\" as "\\"; printable UTF-8
// stays as it is. The result is valid UTF-8 without control characters.
std::string PrintSafe(std::string_view s);

// Columns s takes in a terminal: 2 for wide (East Asian) characters, 0 for
// combining marks, 1 otherwise. Meant for PrintSafe's output.
std::size_t DisplayWidth(std::string_view s);

// Rows of cells (the first is the header) as lines with each column padded to its
// widest cell and two blanks between columns; no blanks at a line's end. Cells are
// to be print-safe already.
std::string FormatTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace orbivane::server
