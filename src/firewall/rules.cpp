// Reading the firewall tools' rule listings. Both formats are the tools' own display
// forms; anything of another shape is skipped rather than guessed at.
#include "base/text.hpp"
#include "firewall/detail.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>

namespace orbivane::firewall::detail {

namespace {

// Carriage return counts as a blank, so a line ending in "\r\n" yields words without a stray "\r"
// at the end.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole string must be one non-negative decimal number: "17366x", "-1" and "" all give
// nullopt. The limit of nine digits keeps the value at 999999999 or below, which fits a 32-bit
// int.
std::optional<int> parseNumber(std::string_view s) {
  int v = 0;
  if (s.empty() || s.size() > 9) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "17366", "17000-18000" (firewalld) or "17000:18000" (ufw) covering port.
bool rangeCovers(std::string_view spec, char dash, int port) {
  // Without a separator, substr(0, npos) is the whole string and hi copies lo, so "17366" acts as
  // the range 17366 to 17366. A missing or non-numeric bound, as in "17000-", covers nothing.
  const auto sep = spec.find(dash);
  const auto lo = parseNumber(spec.substr(0, sep));
  const auto hi = sep == std::string_view::npos ? lo : parseNumber(spec.substr(sep + 1));
  return lo && hi && *lo <= port && port <= *hi;
}

// One element of a rich rule: its keyword and attributes (name="value").
struct Element {
  // The views point into the rule text given to richElements, so an Element must not outlive that
  // text.
  std::string_view keyword;
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
  // The first attribute of that name wins if the rule repeats it.
  std::optional<std::string_view> attr(std::string_view name) const {
    for (const auto& [n, v] : attrs)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Splits a rich rule into elements: a bare word starts one, name=value (value in
// double quotes or bare) belongs to the word before it.
std::vector<Element> richElements(std::string_view rule) {
  std::vector<Element> elements;
  std::size_t i = 0;
  while (i < rule.size()) {
    if (isSpace(rule[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < rule.size() && !isSpace(rule[i]) && rule[i] != '=') ++i;
    // The word is empty only when the scan stands on '='. The branch below then steps over that
    // character, so each pass of the loop consumes something and the loop ends.
    const std::string_view word = rule.substr(start, i - start);
    if (i < rule.size() && rule[i] == '=') {
      ++i;
      std::string_view value;
      if (i < rule.size() && rule[i] == '"') {
        // A quoted value keeps its blanks, so log prefix="drop reject" stays one value and adds no
        // drop or reject keyword. If the closing quote is missing, the value runs to the end of
        // the rule.
        const std::size_t close = rule.find('"', i + 1);
        const std::size_t end = close == std::string_view::npos ? rule.size() : close;
        value = rule.substr(i + 1, end - i - 1);
        i = end == rule.size() ? end : end + 1;
      } else {
        const std::size_t vs = i;
        while (i < rule.size() && !isSpace(rule[i])) ++i;
        value = rule.substr(vs, i - vs);
      }
      // An attribute before the first bare word has no element to belong to and is dropped.
      if (!elements.empty()) elements.back().attrs.emplace_back(word, value);
    } else if (!word.empty()) {
      elements.push_back(Element{word, {}});
    }
  }
  return elements;
}

}  // namespace

// Port and action are noted separately, so their order in the rule doesn't matter. Both are
// needed: a drop without a port element gives false. A source address isn't looked at, so a rule
// that rejects a single sender counts as blocking too.
bool richRuleBlocks(std::string_view rule, int port) {
  bool portMatches = false, blocks = false;
  for (const Element& e : richElements(rule)) {
    if (e.keyword == "port") {
      const auto p = e.attr("port");
      const auto proto = e.attr("protocol");
      portMatches = portMatches || (p && proto && *proto == "tcp" && rangeCovers(*p, '-', port));
    } else if (e.keyword == "reject" || e.keyword == "drop") {
      blocks = true;
    }
  }
  return portMatches && blocks;
}

// lanAcceptSource must be able to read this form back, so a change to the elements or attributes
// here has to be matched there.
std::string lanAcceptRule(std::string_view range, int port) {
  const std::string_view family = range.find(':') == std::string_view::npos ? "ipv4" : "ipv6";
  return fmt::format(R"(rule family="{}" source address="{}" port port="{}" protocol="tcp" accept)", family,
                     range, port);
}

// Gives back the source range only if the rule says exactly what lanAcceptRule writes for this
// port. Quoting and attribute order may differ, because the comparison works on parsed elements
// and not on text.
std::optional<std::string> lanAcceptSource(std::string_view rule, int port) {
  const auto elements = richElements(rule);
  // rule family=F, source address=A, port port=P protocol=tcp, accept: nothing more.
  if (elements.size() != 4) return std::nullopt;
  // These references rely on the size check above. Together with the attribute counts below, it
  // rejects additions such as "log", "limit" or "NOT", which would alter what the rule accepts.
  const Element &head = elements[0], &source = elements[1], &ports = elements[2], &action = elements[3];
  if (head.keyword != "rule" || head.attrs.size() != 1 || source.keyword != "source" ||
      source.attrs.size() != 1 || ports.keyword != "port" || ports.attrs.size() != 2 ||
      action.keyword != "accept" || !action.attrs.empty())
    return std::nullopt;
  const auto family = head.attr("family");
  const auto address = source.attr("address");
  const auto p = ports.attr("port");
  const auto proto = ports.attr("protocol");
  // parseNumber returns an optional, and an empty one never equals port. A range such as
  // "17366-17370" is therefore turned down even though it includes the port.
  if (!family || !address || address->empty() || !p || !proto || *proto != "tcp" || parseNumber(*p) != port)
    return std::nullopt;
  // The family must agree with the address by the same colon test that lanAcceptRule uses.
  if (*family != (address->find(':') == std::string_view::npos ? "ipv4" : "ipv6")) return std::nullopt;
  return std::string(*address);
}

std::vector<std::string> parseActiveZones(std::string_view listing) {
  std::vector<std::string> zones;
  while (!listing.empty()) {
    const auto nl = listing.find('\n');
    const std::string_view line = listing.substr(0, nl);
    // The last line may lack a newline. npos + 1 would wrap to 0 and remove nothing, so the loop
    // would never end without this case.
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    // Zone names start in the first column; indented lines hold a zone's details.
    if (line.empty() || isSpace(line[0])) continue;
    // Newer firewalld marks the default zone: "public (default)".
    std::size_t end = 0;
    while (end < line.size() && !isSpace(line[end])) ++end;
    const std::string_view name = line.substr(0, end);
    // A repeated name is kept once, at the place where it first appeared.
    if (std::find(zones.begin(), zones.end(), name) == zones.end()) zones.emplace_back(name);
  }
  return zones;
}

std::vector<UfwRule> parseUfwNumbered(std::string_view status) {
  std::vector<UfwRule> rules;
  while (!status.empty()) {
    const auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status.remove_prefix(nl == std::string_view::npos ? status.size() : nl + 1);

    line = base::trim_space(line);
    if (!line.starts_with('[')) continue;
    const auto close = line.find(']');
    if (close == std::string_view::npos) continue;
    // Numbers may be padded inside the brackets: "[ 1]" gives " 1", trimmed to 1. Headings have no
    // bracket, and "[ x]" fails to parse, so both are skipped.
    const auto number = parseNumber(base::trim_space(line.substr(1, close - 1)));
    if (!number || *number == 0) continue;
    line.remove_prefix(close + 1);

    UfwRule rule;
    rule.number = *number;
    // The comment is cut off before the line is split into words, so a word like DENY inside it
    // can't be taken for the action. Only the first " # " splits: "# a # b" leaves the comment "a
    // # b".
    if (const auto hash = line.find(" # "); hash != std::string_view::npos) {
      rule.comment = std::string(base::trim_space(line.substr(hash + 3)));
      line = line.substr(0, hash);
    }
    // Words up to the action are the destination, after it (and its direction) the
    // source.
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && isSpace(line[i])) ++i;
      const std::size_t s = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      // Trailing blanks end the scan with i == s, which must not add an empty word.
      if (i > s) words.push_back(line.substr(s, i - s));
    }
    std::size_t a = 0;
    while (a < words.size() && words[a] != "ALLOW" && words[a] != "DENY" && words[a] != "REJECT" &&
           words[a] != "LIMIT")
      ++a;
    // Either there is no destination before the action or no action at all, as in "[ 5] nonsense".
    if (a == 0 || a == words.size()) continue;
    auto join = [&](std::size_t from, std::size_t to) {
      std::string s;
      for (std::size_t k = from; k < to; ++k) {
        if (!s.empty()) s += ' ';
        s += words[k];
      }
      return s;
    };
    rule.to = join(0, a);
    rule.action = std::string(words[a]);
    std::size_t f = a + 1;
    // The direction is optional; without one it stays empty and the source starts right after the
    // action.
    if (f < words.size() && (words[f] == "IN" || words[f] == "OUT" || words[f] == "FWD")) {
      rule.direction = std::string(words[f]);
      ++f;
    }
    rule.from = join(f, words.size());
    rules.push_back(std::move(rule));
  }
  return rules;
}

// An empty direction is treated as inbound. ALLOW and LIMIT never count as blocking.
bool ufwRuleBlocks(const UfwRule& rule, int port) {
  if (rule.action != "DENY" && rule.action != "REJECT") return false;
  if (!rule.direction.empty() && rule.direction != "IN") return false;
  // The destination's port list: "17366/tcp", "17366", "80,443,17000:18000/tcp",
  // possibly after an address and before " (v6)" or "on eth0".
  std::string_view to = rule.to;
  while (!to.empty()) {
    const auto sp = to.find(' ');
    std::string_view word = to.substr(0, sp);
    to.remove_prefix(sp == std::string_view::npos ? to.size() : sp + 1);
    std::string_view ports = word;
    if (const auto slash = word.find('/'); slash != std::string_view::npos) {
      // After a slash: the protocol (only tcp concerns us), or an address prefix.
      if (word.substr(slash + 1) != "tcp") continue;
      ports = word.substr(0, slash);
    }
    while (!ports.empty()) {
      const auto comma = ports.find(',');
      // With port 17366, "80,443,17000:18000" fails on 80 and 443 and matches on the third item.
      // Words that aren't ports, such as "Anywhere", "(v6)" or "fe80::17366", don't parse as
      // numbers and so cover nothing.
      if (rangeCovers(ports.substr(0, comma), ':', port)) return true;
      ports.remove_prefix(comma == std::string_view::npos ? ports.size() : comma + 1);
    }
  }
  return false;
}

}  // namespace orbivane::firewall::detail
