// The server's admin command lines (arguments separated by NUL bytes) and the
// print-safe text of what they show: parsing always decides, and escaped text is
// valid UTF-8 without a single control byte.
#include "base/utf.hpp"
#include "server/commands.hpp"
#include "server/text.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  (void)orbivane::server::ParseAdminCommand(args);

  std::vector<std::string> row;
  for (const auto& a : args) {
    std::string safe = orbivane::server::PrintSafe(a);
    if (!orbivane::base::valid_utf8(safe)) __builtin_trap();
    for (const char c : safe) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    }
    (void)orbivane::server::DisplayWidth(safe);
    row.push_back(std::move(safe));
  }
  (void)orbivane::server::FormatTable({row, row});
  return 0;
}
