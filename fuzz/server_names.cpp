// What the server stores of a name from a request, and the key it counts a client
// address under, on arbitrary bytes: the name comes out valid UTF-8 without controls
// or bidi overrides, trimmed, and cleaning it again changes nothing.
#include "base/utf.hpp"
#include "server/names.hpp"
#include "server/ratelimit.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivane;
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  const std::string name = server::CleanName(s);
  if (!base::valid_utf8(name) || name.size() > 3 * size) std::abort();
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) std::abort();
  for (std::string_view rest = name; !rest.empty();) {
    const base::DecodedRune d = base::decode_rune(rest);
    const char32_t c = d.rune;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C || c == 0x2028 ||
        c == 0x2029)
      std::abort();
    rest.remove_prefix(d.size);
  }
  if (server::CleanName(name) != name) std::abort();

  const std::string key = server::AddressKey(s);
  if (key.size() > size + 64) std::abort();
  return 0;
}
