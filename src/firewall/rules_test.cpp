/*
 * Checks the parsers and matchers for firewalld and ufw rules on literal listings and rule
 * strings, without running either tool. Most tests walk a table of inputs against port 17366 and
 * print the failing input, so a new case is usually one more row. The accept rule is also built
 * and read back, which ties the writer to its reader. Many rows are near misses, differing from a
 * matching rule in one detail, and they guard against a matcher that becomes too lenient.
 */
#include "firewall/detail.hpp"

#include <gtest/gtest.h>

namespace orbivane::firewall::detail {
namespace {

// The near misses cover another protocol, another port, an accepting action and a rule with no
// port element. The words drop and reject inside a quoted log prefix must not count as actions,
// and source-port must not pass for port. In the row with the unclosed quote, the port value
// swallows "protocol=", so no protocol is found and the drop that follows has no matching port.
TEST(RichRuleBlocks, OnlyRejectOrDropOfOurTcpPort) {
  const struct {
    const char* rule;
    bool blocks;
  } cases[] = {
      {R"(rule family="ipv4" port port="17366" protocol="tcp" reject)", true},
      {R"(rule family="ipv4" source address="192.0.2.7" port port="17366" protocol="tcp" drop)", true},
      {R"(rule port protocol="tcp" port="17000-18000" reject type="icmp-port-unreachable")", true},
      {R"(rule family="ipv6" port port="17366" protocol="tcp" log prefix="blocked" level="info" drop)", true},
      {R"(rule family="ipv4" port port="17366" protocol="udp" reject)", false},
      {R"(rule family="ipv4" port port="17367" protocol="tcp" drop)", false},
      {R"(rule family="ipv4" port port="17366" protocol="tcp" accept)", false},
      {R"(rule family="ipv4" port port="17366" protocol="tcp" log prefix="drop reject" accept)", false},
      {R"(rule family="ipv4" source address="10.0.0.0/8" drop)", false},
      {R"(rule family="ipv4" source-port port="17366" protocol="tcp" drop)", false},
      {R"(rule service name="ssh" reject)", false},
      {R"(rule port port="17366 protocol="tcp" drop)", false},
      {R"(rule port port=)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(richRuleBlocks(c.rule, 17366), c.blocks) << c.rule;
}

TEST(LanAcceptRule, BuildsAndRecognisesOnlyOurExactForm) {
  EXPECT_EQ(lanAcceptRule("10.0.0.0/8", 17366),
            R"(rule family="ipv4" source address="10.0.0.0/8" port port="17366" protocol="tcp" accept)");
  // The colon in the range is what selects ipv6 here.
  EXPECT_EQ(lanAcceptRule("fc00::/7", 17366),
            R"(rule family="ipv6" source address="fc00::/7" port port="17366" protocol="tcp" accept)");
  // Each range in kLanRanges must survive the trip through both functions unchanged, so a range
  // added there is covered without a new row.
  for (const auto range : kLanRanges)
    EXPECT_EQ(lanAcceptSource(lanAcceptRule(range, 17366), 17366), std::string(range)) << range;

  const struct {
    const char* rule;
    const char* source;  // nullptr: not of our form
  } cases[] = {
      {R"(rule family="ipv4" source address="192.168.1.0/24" port port="17366" protocol="tcp" accept)",
       "192.168.1.0/24"},
      {R"(rule family=ipv6 source address=fe80::/10 port protocol=tcp port=17366 accept)", "fe80::/10"},
      {R"(rule family="ipv6" source address="10.0.0.0/8" port port="17366" protocol="tcp" accept)", nullptr},
      {R"(rule family="ipv4" source address="10.0.0.0/8" port port="17367" protocol="tcp" accept)", nullptr},
      {R"(rule family="ipv4" source address="10.0.0.0/8" port port="17366" protocol="udp" accept)", nullptr},
      {R"(rule family="ipv4" source address="10.0.0.0/8" port port="17366-17370" protocol="tcp" accept)", nullptr},
      {R"(rule family="ipv4" source address="10.0.0.0/8" port port="17366" protocol="tcp" drop)", nullptr},
      {R"(rule family="ipv4" source NOT address="10.0.0.0/8" port port="17366" protocol="tcp" accept)", nullptr},
      {R"(rule family="ipv4" source address="10.0.0.0/8" invert="True" port port="17366" protocol="tcp" accept)",
       nullptr},
      {R"(rule family="ipv4" source address="10.0.0.0/8" port port="17366" protocol="tcp" log accept)", nullptr},
      {R"(rule family="ipv4" source address="10.0.0.0/8" port port="17366" protocol="tcp" accept limit value="1/m")",
       nullptr},
      {R"(rule family="ipv4" port port="17366" protocol="tcp" accept)", nullptr},
      {R"(rule family="ipv4" source address="" port port="17366" protocol="tcp" accept)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto source = lanAcceptSource(c.rule, 17366);
    if (c.source == nullptr) {
      EXPECT_FALSE(source) << c.rule;
    } else {
      // An empty optional compares unequal to the string, so a rule wrongly turned down fails this
      // check without being dereferenced.
      EXPECT_EQ(source, std::string(c.source)) << c.rule;
    }
  }
}

TEST(ActiveZones, NamesAreTheUnindentedLines) {
  // The listing mixes the awkward cases: a "(default)" mark, a blank line, a tab-indented line,
  // "\r\n" endings and a second "home". The names come back in order of first appearance.
  EXPECT_EQ(parseActiveZones("home\n  interfaces: wlan0\n  sources: 192.168.1.0/24\n"
                             "public (default)\n  interfaces: eth0 eth1\n\n\tinterfaces: x\r\n"
                             "home\ntrusted\r\n"),
            (std::vector<std::string>{"home", "public", "trusted"}));
  EXPECT_EQ(parseActiveZones(""), std::vector<std::string>{});
  // Details without a zone line above them yield no name.
  EXPECT_EQ(parseActiveZones("  interfaces: eth0\n"), std::vector<std::string>{});
}

TEST(UfwNumbered, ReadsRulesAndSkipsOtherLines) {
  // Seven lines start with a bracket, but "[ x]" has no number and "[ 5] nonsense" has no action,
  // so five rules remain.
  const auto rules = parseUfwNumbered(
      "Status: active\n"
      "\n"
      "     To                         Action      From\n"
      "     --                         ------      ----\n"
      "[ 1] 22/tcp                     ALLOW IN    Anywhere\n"
      "[ 2] 17366/tcp                  ALLOW IN    10.0.0.0/8                 # Orbivane LAN Direct Ports\n"
      "[ 3] 192.168.1.5 17366/tcp      DENY IN     Anywhere on eth0\n"
      "[ 4] 17366/tcp (v6)             REJECT OUT  Anywhere (v6) # a # b\n"
      "[ x] 1/tcp                      DENY IN     Anywhere\n"
      "[ 5] nonsense\n"
      "[12] OpenSSH                    LIMIT       Anywhere\n");
  // This must be an ASSERT: the checks below index up to rules[4], which would read past the end
  // of a shorter vector.
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0].number, 1);
  EXPECT_EQ(rules[0].to, "22/tcp");
  EXPECT_EQ(rules[0].action, "ALLOW");
  EXPECT_EQ(rules[0].direction, "IN");
  EXPECT_EQ(rules[0].from, "Anywhere");
  EXPECT_EQ(rules[1].comment, "Orbivane LAN Direct Ports");
  EXPECT_EQ(rules[1].from, "10.0.0.0/8");
  // The address stays in front of the port in the destination, and ufwRuleBlocks later steps over
  // it word by word.
  EXPECT_EQ(rules[2].to, "192.168.1.5 17366/tcp");
  EXPECT_EQ(rules[2].from, "Anywhere on eth0");
  EXPECT_EQ(rules[3].direction, "OUT");
  // Only the first " # " separates the comment, so the second one stays in its text.
  EXPECT_EQ(rules[3].comment, "a # b");
  // The number is the one ufw printed, not the position in the vector: the fifth rule read is
  // number 12.
  EXPECT_EQ(rules[4].number, 12);
  // LIMIT is followed directly by the source, so no direction is recorded.
  EXPECT_EQ(rules[4].direction, "");
}

TEST(UfwRuleBlocks, InboundDenyOrRejectCoveringOurTcpPort) {
  const struct {
    const char *to, *action, *direction;
    bool blocks;
  } cases[] = {
      {"17366/tcp", "DENY", "IN", true},
      {"17366", "REJECT", "IN", true},
      {"17366/tcp (v6)", "DENY", "", true},
      {"192.168.1.5 17366/tcp", "DENY", "IN", true},
      {"80,443,17000:18000/tcp", "DENY", "IN", true},
      {"17366/tcp on eth0", "REJECT", "IN", true},
      {"17366/udp", "DENY", "IN", false},
      {"17367/tcp", "DENY", "IN", false},
      {"17366/tcp", "ALLOW", "IN", false},
      {"17366/tcp", "LIMIT", "IN", false},
      {"17366/tcp", "DENY", "OUT", false},
      {"17366/tcp", "DENY", "FWD", false},
      {"Anywhere", "DENY", "IN", false},
      {"10.0.0.0/8", "DENY", "IN", false},
      {"fe80::17366", "DENY", "IN", false},
  };
  for (const auto& c : cases) {
    // Only the three fields that ufwRuleBlocks reads are filled in; number, from and comment have
    // no effect on its answer.
    UfwRule rule;
    rule.to = c.to;
    rule.action = c.action;
    rule.direction = c.direction;
    EXPECT_EQ(ufwRuleBlocks(rule, 17366), c.blocks) << c.to << " " << c.action << " " << c.direction;
  }
}

}  // namespace
}  // namespace orbivane::firewall::detail
