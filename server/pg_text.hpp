// What the PostgreSQL side does to text without a connection: the statement's "?"
// become $1, $2, ...; schema text written for SQLite gets PostgreSQL's types; bytea
// values arrive as hex text. Quoted strings, quoted names and comments are left as
// they are.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::server {

struct NumberedSql {
  std::string text;
  int params = 0;
};
NumberedSql NumberPlaceholders(std::string_view sql);

// INTEGER PRIMARY KEY becomes a generated BIGINT identity, INTEGER BIGINT, BLOB
// BYTEA, and COLLATE NOCASE is dropped (case-insensitive matches use lower()).
std::string PostgresDdl(std::string_view sql);

// "\x" and pairs of hex digits, as PostgreSQL writes a bytea in text form.
base::Result<std::vector<std::uint8_t>> DecodeBytea(std::string_view text);

}  // namespace orbivane::server
