// PostgreSQL text handling from arbitrary bytes: never crash; numbering replaces
// only question marks, and a decoded bytea has half its hex digits' length.
#include "server/pg_text.hpp"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace server = orbivane::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const server::NumberedSql n = server::NumberPlaceholders(text);
  if (n.params > std::count(text.begin(), text.end(), '?')) std::abort();
  if (n.params == 0 && n.text != text) std::abort();
  (void)server::PostgresDdl(text);
  if (auto b = server::DecodeBytea(text); b && b->size() != (size - 2) / 2) std::abort();
  return 0;
}
