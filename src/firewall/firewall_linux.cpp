// The firewall opening on Linux: firewalld or ufw, whichever runs (both when both do).
// "runas" becomes pkexec, and since pkexec waits for its program, Fix reports the
// elevated copy's outcome itself.
#include "base/text.hpp"
#include "firewall/detail.hpp"
#include "firewall/firewall.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>

namespace orbivane::firewall {

const base::ErrorId ErrNeedAdmin(kNeedAdmin);

bool IsElevated() { return ::geteuid() == 0; }

namespace detail {

namespace {

const std::string kPort = std::to_string(kLanPort);

constexpr std::string_view kLanNote = "\n\n两台机器在同一个路由器下时，会自动走本地链路，不再绕公网中继。";

base::Error addFailed(const Ran& ran) {
  return base::errorf("添加端口放行规则失败: {}（{}）", *ran.error, base::trim_space(ran.output));
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (const auto line = base::trim_space(text.substr(0, nl)); !line.empty()) out.push_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

bool firewalldRunning() {
  const Ran ran = run("firewall-cmd", {"--state"});
  return !ran.error && base::trim_space(ran.output) == "running";
}

bool ufwActive() {
  const Ran ran = run("ufw", {"status"});
  if (ran.error) return false;
  const auto ls = lines(ran.output);
  return std::find(ls.begin(), ls.end(), "Status: active") != ls.end();
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    const std::size_t s = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') ++i;
    if (i > s) out.emplace_back(text.substr(s, i - s));
  }
  return out;
}

// The zones LAN traffic can arrive in: the default zone, which takes every interface
// and source not bound elsewhere, and the zones bound to some now.
base::Result<std::vector<std::string>> firewalldLanZones() {
  std::vector<std::string> zones;
  const Ran def = run("firewall-cmd", {"--get-default-zone"});
  if (!def.error) {
    if (const auto w = words(def.output); !w.empty()) zones.push_back(w[0]);
  }
  // A failed listing leaves the default zone alone to open.
  if (const Ran active = run("firewall-cmd", {"--get-active-zones"}); !active.error) {
    for (auto& zone : parseActiveZones(active.output))
      if (std::find(zones.begin(), zones.end(), zone) == zones.end()) zones.push_back(std::move(zone));
  }
  if (!zones.empty()) return zones;
  if (def.error) return base::fail(addFailed(def));
  return base::fail(base::errorf("添加端口放行规则失败: {}（{}）", "no firewalld zone", base::trim_space(def.output)));
}

// In every zone, runtime and permanent (listed apart because they may differ): removes
// the rich rules that reject or drop our port (best effort), and in the LAN zones adds
// our accept rules for the private ranges that are not there yet, so that running
// again leaves one set.
base::Result<std::string> openFirewalld() {
  auto targets = firewalldLanZones();
  if (!targets) return base::fail(targets.error());
  std::vector<std::string> zones;
  if (const Ran all = run("firewall-cmd", {"--get-zones"}); !all.error) zones = words(all.output);
  for (const auto& zone : *targets)
    if (std::find(zones.begin(), zones.end(), zone) == zones.end()) zones.push_back(zone);

  for (const auto& zone : zones) {
    const bool target = std::find(targets->begin(), targets->end(), zone) != targets->end();
    for (const bool permanent : {false, true}) {
      std::vector<std::string> scope;
      if (permanent) scope.push_back("--permanent");
      scope.push_back("--zone=" + zone);
      auto list = scope;
      list.push_back("--list-rich-rules");
      const Ran rules = run("firewall-cmd", list);
      // Unlisted, a LAN zone still gets its rules: an add that fails says why.
      if (rules.error && !target) continue;
      std::vector<std::string> present;
      for (const auto rule : rules.error ? std::vector<std::string_view>{} : lines(rules.output)) {
        if (richRuleBlocks(rule, kLanPort)) {
          auto remove = scope;
          remove.push_back("--remove-rich-rule=" + std::string(rule));
          (void)run("firewall-cmd", remove);
        } else if (auto source = lanAcceptSource(rule, kLanPort)) {
          present.push_back(std::move(*source));
        }
      }
      if (!target) continue;
      for (const auto range : kLanRanges) {
        if (std::find(present.begin(), present.end(), range) != present.end()) continue;
        auto add = scope;
        add.push_back("--add-rich-rule=" + lanAcceptRule(range, kLanPort));
        // An already present rule is a warning with exit status 0.
        if (const Ran ran = run("firewall-cmd", add); ran.error) return base::fail(addFailed(ran));
      }
    }
  }
  std::string names;
  for (const auto& zone : *targets) names += (names.empty() ? "" : "、") + zone;
  return fmt::format("防火墙已放行入站（firewalld 区域 {}，TCP {}，仅局域网）", names, kLanPort);
}

base::Result<std::string> openUfw() {
  // Our old rules and the port's blocking rules, from the highest number down so that
  // the numbers still to delete stay valid.
  if (const Ran status = run("ufw", {"status", "numbered"}); !status.error) {
    std::vector<int> doomed;
    for (const UfwRule& rule : parseUfwNumbered(status.output)) {
      if (rule.comment == kUfwComment || ufwRuleBlocks(rule, kLanPort)) doomed.push_back(rule.number);
    }
    std::sort(doomed.begin(), doomed.end(), std::greater<>());
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
    for (const int n : doomed) (void)run("ufw", {"--force", "delete", std::to_string(n)});
  }
  for (const auto range : kLanRanges) {
    const Ran ran = run("ufw", {"allow", "from", std::string(range), "to", "any", "port", kPort, "proto",
                                "tcp", "comment", std::string(kUfwComment)});
    if (ran.error) return base::fail(addFailed(ran));
  }
  return fmt::format("防火墙已放行入站（ufw 规则 {}，TCP {}，仅局域网）", kUfwComment, kLanPort);
}

// The last line the elevated copy printed: its summary or its error.
std::string lastLine(std::string_view text) {
  const auto ls = lines(text);
  return ls.empty() ? std::string() : std::string(ls.back());
}

}  // namespace

base::Result<std::string> ensure(const std::filesystem::path& exe, bool elevated) {
  // Linux firewalls filter by port and address, not by program.
  (void)exe;
  if (!elevated) return base::fail(base::identified(ErrNeedAdmin));
  std::vector<std::string> summaries;
  if (firewalldRunning()) {
    auto s = openFirewalld();
    if (!s) return s;
    summaries.push_back(std::move(*s));
  }
  if (ufwActive()) {
    auto s = openUfw();
    if (!s) return s;
    summaries.push_back(std::move(*s));
  }
  if (summaries.empty()) return fmt::format("未发现启用的防火墙（firewalld/ufw），无需放行 TCP {}", kLanPort);
  std::string all = summaries[0];
  for (std::size_t i = 1; i < summaries.size(); ++i) all += "；" + summaries[i];
  return all;
}

base::Result<void> fix(const std::filesystem::path& exe, const MessageBox& messageBox, base::Writer& out,
                       bool elevated) {
  if (elevated) {
    auto summary = ensure(exe, true);
    // Under pkexec there is no display: the parent shows the outcome.
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    if (pkexecUid != nullptr && *pkexecUid != '\0') {
      if (!summary) return base::fail(summary.error());
      if (auto w = out.Write(*summary + "\n"); !w) return base::fail(w.error());
      return {};
    }
    if (!summary) {
      messageBox("设置失败", summary.error().text());
      return base::fail(summary.error());
    }
    messageBox("已开启局域网直连", *summary + std::string(kLanNote));
    return {};
  }

  RunOptions options;
  options.limit = kElevatedLimit;
  options.cLocale = false;  // the prompt speaks the user's language
  options.mergeErrors = false;
  const Ran ran = run("pkexec", {exe.string(), "-fix-firewall"}, options);
  if (!ran.error) {
    messageBox("已开启局域网直连", lastLine(ran.output) + std::string(kLanNote));
    return {};
  }
  switch (ran.exitCode) {
    case 126:
      messageBox("已取消", "没有获得管理员权限，局域网直连暂时不可用，连接会走中继（稍慢，但能用）。");
      return {};
    case 1: {
      // The elevated copy ran and failed: its error is on its standard error.
      std::string text(base::trim_space(ran.errors));
      if (text.empty()) text = ran.error->text();
      messageBox("设置失败", text);
      return base::fail(std::move(text));
    }
    default: {
      const std::string said(base::trim_space(ran.errors + ran.output));
      base::Error cause =
          said.empty() ? *ran.error : base::Error(fmt::format("{}（{}）", *ran.error, said), *ran.error);
      return base::fail(base::wrapf(std::move(cause), "申请管理员权限失败: {}"));
    }
  }
}

}  // namespace detail

base::Result<std::string> Ensure(const std::filesystem::path& exe) {
  return detail::ensure(exe, IsElevated());
}

base::Result<void> Fix(const std::filesystem::path& exe, const MessageBox& messageBox, base::Writer& out) {
  return detail::fix(exe, messageBox, out, IsElevated());
}

}  // namespace orbivane::firewall
