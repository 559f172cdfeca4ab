// The firewall tools' listings from anywhere: never crashes, and what parses keeps the
// shape the rule changes rely on (positive numbers, a known action, a destination, our
// own rule form, single-word zone names).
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
  // Our own rule form: what is recognised is rebuilt from its source alone.
  if (const auto source = detail::lanAcceptSource(in, 17366)) {
    check(!source->empty() && in.find("accept") != std::string_view::npos);
    if (source->find_first_of("\" \t\r\n") == std::string::npos)
      check(detail::lanAcceptSource(detail::lanAcceptRule(*source, 17366), 17366) == *source);
  }
  // Zone names are single words, each once.
  const auto zones = detail::parseActiveZones(in);
  for (std::size_t i = 0; i < zones.size(); ++i) {
    check(!zones[i].empty() && zones[i].find_first_of(" \t\r\n") == std::string::npos);
    for (std::size_t j = 0; j < i; ++j) check(zones[i] != zones[j]);
  }
  return 0;
}
