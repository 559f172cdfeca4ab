// Desktop entry files and Exec lines on arbitrary input: reading never crashes, and
// whatever arguments come out of an Exec value are written back into one that gives
// exactly those arguments again.
#include "autostart/desktop_entry.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace orbivane;

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrips(const std::vector<std::string>& argv) {
  const std::string written = autostart::EscapeValue(autostart::QuoteExec(argv));
  check(written.find('\n') == std::string::npos);
  const auto back = autostart::SplitExec(autostart::UnescapeValue(written));
  check(back.has_value() && *back == argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto groups = autostart::ParseEntry(in)) {
    for (const auto& [group, keys] : *groups) {
      for (const auto& [key, value] : keys) {
        check(key.find('=') == std::string::npos && !key.empty());
        if (auto argv = autostart::SplitExec(autostart::UnescapeValue(value)); argv && !argv->empty())
          roundTrips(*argv);
      }
    }
  }
  if (auto argv = autostart::SplitExec(in); argv && !argv->empty()) roundTrips(*argv);

  // The input as NUL-separated arguments: any path without NUL survives.
  std::vector<std::string> argv(1);
  for (const char c : in) {
    if (c == '\0') {
      argv.emplace_back();
    } else {
      argv.back() += c;
    }
  }
  roundTrips(argv);
  return 0;
}
