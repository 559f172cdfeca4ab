// The firewall tools' listings from anywhere: never crashes, and what parses keeps the
// shape the rule removal relies on (positive numbers, a known action, a destination).
#include "firewall/detail.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = orbivane::firewall::detail;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (const auto& rule : detail::parseUfwNumbered(in)) {
    check(rule.number > 0 && !rule.to.empty());
    check(rule.action == "ALLOW" || rule.action == "DENY" || rule.action == "REJECT" ||
          rule.action == "LIMIT");
    check(rule.direction.empty() || rule.direction == "IN" || rule.direction == "OUT" ||
          rule.direction == "FWD");
    // Only an inbound deny or reject can be a blocking rule.
    if (detail::ufwRuleBlocks(rule, 17366))
      check(rule.action != "ALLOW" && rule.action != "LIMIT" && rule.direction != "OUT");
  }
  // A blocking rich rule names its action and its protocol.
  if (detail::richRuleBlocks(in, 17366)) {
    check(in.find("tcp") != std::string_view::npos);
    check(in.find("reject") != std::string_view::npos || in.find("drop") != std::string_view::npos);
  }
  return 0;
}
