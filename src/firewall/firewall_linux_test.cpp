// Ensure and Fix against stub firewall-cmd, ufw and pkexec programs on PATH that log
// their arguments and keep a small rule state, the way the real tools answer.
#include "firewall/detail.hpp"
#include "firewall/firewall.hpp"

#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace orbivane::firewall {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_text;
using testing::write_text;

// Stands in for firewall-cmd. It logs its arguments before doing anything, so failing calls are
// seen too, and keeps one file of rules per scope and zone, because the runtime and permanent sets
// may differ. Adding a rule that exists only warns and exits with 0; removing compares whole lines
// as fixed strings. PATH is set inside because the tests' own PATH has no cat or grep. script()
// fills in @STATE@. The raw string ends at the first closing parenthesis followed by a double
// quote, so the script must not contain that pair.
const std::string kFirewallCmd = R"(#!/bin/sh
PATH=/usr/bin:/bin
S='@STATE@'
{ printf 'firewall-cmd'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$S/log"
if [ "$1" = --state ]; then
  if [ -e "$S/firewalld-running" ]; then echo running; exit 0; fi
  echo "not running"; exit 252
fi
scope=runtime
if [ "$1" = --permanent ]; then scope=permanent; shift; fi
case "$1" in
  --get-zones) echo "home public work"; exit 0 ;;
  --get-default-zone) cat "$S/firewalld-default-zone" 2>/dev/null || echo public; exit 0 ;;
  --get-active-zones) cat "$S/firewalld-active-zones" 2>/dev/null; exit 0 ;;
  --zone=*) zone=${1#--zone=}; shift ;;
  *) echo "unexpected" >&2; exit 2 ;;
esac
f="$S/firewalld-$scope-$zone"
touch "$f"
case "$1" in
  --list-rich-rules) grep '^rule ' "$f"; exit 0 ;;
  --remove-rich-rule=*)
    grep -vxF -- "${1#--remove-rich-rule=}" "$f" > "$f.new"; mv "$f.new" "$f"; echo success; exit 0 ;;
  --add-rich-rule=*)
    if [ -e "$S/add-fails" ]; then echo "Error: INVALID_ZONE: $zone" >&2; exit 112; fi
    r="${1#--add-rich-rule=}"
    if grep -qxF -- "$r" "$f"; then echo "Warning: ALREADY_ENABLED: $r" >&2
    else echo "$r" >> "$f"; fi
    echo success; exit 0 ;;
esac
echo "unexpected" >&2; exit 2
)";

// Rules are lines "TO|ACTION|FROM|COMMENT", printed the way `ufw status numbered` does.
const std::string kUfw = R"(#!/bin/sh
PATH=/usr/bin:/bin
S='@STATE@'
{ printf 'ufw'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> "$S/log"
R="$S/ufw-rules"
touch "$R"
force=
if [ "$1" = --force ]; then force=1; shift; fi
case "$1" in
  status)
    if [ ! -e "$S/ufw-active" ]; then echo "Status: inactive"; exit 0; fi
    printf 'Status: active\n\n     To                         Action      From\n     --                         ------      ----\n'
    n=0
    while IFS='|' read -r to action from comment; do
      n=$((n+1))
      c=; [ -n "$comment" ] && c=" # $comment"
      if [ "$2" = numbered ]; then printf '[%2d] ' "$n"; else printf '     '; fi
      printf '%-26s %-12s%-26s%s\n' "$to" "$action" "$from" "$c"
    done < "$R"
    echo; exit 0 ;;
  delete)
    if [ -z "$force" ]; then echo "Proceed with operation (y|n)? Aborted" >&2; exit 1; fi
    sed -i "${2}d" "$R"; echo "Rule deleted"; exit 0 ;;
  allow)
    if [ -e "$S/add-fails" ]; then echo "ERROR: Bad source address" >&2; exit 1; fi
    if [ "$2 $4 $5 $6 $8 ${10} $#" != "from to any port proto comment 11" ]; then echo "ERROR: Wrong number of arguments" >&2; exit 1; fi
    echo "$7/$9|ALLOW IN|$3|${11}" >> "$R"; echo "Rule added"; exit 0 ;;
esac
echo "ERROR: Invalid syntax" >&2; exit 1
)";

// Gives each test its own directory with the stub programs in bin_ and their memory in state_.
// Tests arrange the outside world by writing state files, call the module, then read back the
// rules and the log of calls. Since that memory is on disk and not in the test process, it also
// works for calls made from a forked child.
class FirewallTest : public ::testing::Test {
 protected:
  FirewallTest() : bin_(dir_.path() / "bin"), state_(dir_.path() / "state") {
    fs::create_directories(bin_);
    fs::create_directories(state_);
    // Open to the unprivileged child of the not-root cases.
    fs::permissions(dir_.path(), fs::perms::all);
    // The stubs create and replace files in the state directory as whichever user runs them, so
    // the directories and the log must be writable for "nobody" as well.
    fs::permissions(bin_, fs::perms::all);
    fs::permissions(state_, fs::perms::all);
    write_text(state_ / "log", "");
    fs::permissions(state_ / "log", fs::perms::all);
    script("firewall-cmd", kFirewallCmd);
    script("ufw", kUfw);
    // Only the stubs: a real firewall tool or pkexec must never be reached.
    env_.set("PATH", bin_.string());
  }

  // Installs an executable script, in bin_ unless where names another directory, after replacing
  // each @STATE@ with the state path. The search restarts from the beginning after a replacement,
  // so it ends only because the inserted path does not contain the marker itself.
  fs::path script(const std::string& name, std::string text, const fs::path& where = {}) {
    for (std::size_t at; (at = text.find("@STATE@")) != std::string::npos;)
      text.replace(at, 7, state_.string());
    const fs::path path = (where.empty() ? bin_ : where) / name;
    write_text(path, text);
    fs::permissions(path, fs::perms::all);
    return path;
  }
  // A flag is on when its file exists; the content does not matter. The stubs know
  // "firewalld-running", "ufw-active" and "add-fails".
  void set(const std::string& flag) { write_text(state_ / flag, ""); }
  // Replaces a rule file as a whole. For ufw the position of a line in "ufw-rules" is the number
  // the stub lists it under.
  void rules(const std::string& file, const std::string& text) { write_text(state_ / file, text); }
  std::string rules(const std::string& file) { return read_text(state_ / file); }

  // The logged calls, each as "program\targ\targ…".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read_text(state_ / "log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clearCalls() { write_text(state_ / "log", ""); }

  // dir_ has to stay declared before bin_ and state_: members are initialised in this order, and
  // both paths are built from it.
  testing::TempDir dir_;
  fs::path bin_, state_;
  testing::ScopedEnv env_;
  // Nothing needs to exist at this path, because the rules are by port and address and the
  // elevated runs do not start the program.
  const fs::path exe_ = "/opt/orbivane/orbivane";
};

// Builds a line the way the stubs log it, with tabs between the words: call({"ufw", "status"}) is
// "ufw\tstatus". Tabs keep an argument with blanks in it, such as a rich rule, recognisable as one
// argument.
std::string call(std::initializer_list<std::string_view> words) {
  std::string s;
  for (const auto w : words) {
    if (!s.empty()) s += '\t';
    s += w;
  }
  return s;
}

TEST_F(FirewallTest, NoActiveFirewallOpensNothing) {
  const auto summary = detail::ensure(exe_, true);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, "未发现启用的防火墙（firewalld/ufw），无需放行 TCP 17366");
  // Both tools are asked even though the first says no. The stubs answer differently: firewall-cmd
  // exits with 252, while ufw exits with 0 and only its text says that it is inactive.
  EXPECT_THAT(calls(), ElementsAre(call({"firewall-cmd", "--state"}), call({"ufw", "status"})));
}

// A program that cannot be started gives an error from run, and that must count as "not running",
// not as a failure of ensure.
TEST_F(FirewallTest, MissingToolsMeanNoActiveFirewall) {
  fs::remove(bin_ / "firewall-cmd");
  fs::remove(bin_ / "ufw");
  const auto summary = detail::ensure(exe_, true);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_THAT(*summary, HasSubstr("未发现启用的防火墙"));
}

// Spells the rule out by hand instead of calling lanAcceptRule, so that a change of the form there
// fails here. The form matters because a later run finds its own rules by exact text.
std::string lanRule(std::string_view family, std::string_view range) {
  return R"(rule family=")" + std::string(family) + R"(" source address=")" + std::string(range) +
         R"(" port port="17366" protocol="tcp" accept)";
}

TEST_F(FirewallTest, FirewalldOpensTheDefaultAndActiveZonesForTheLanOnce) {
  set("firewalld-running");
  // Newer firewalld marks the default zone in the active list.
  rules("firewalld-active-zones",
        "home\n  sources: 192.168.1.0/24\npublic (default)\n  interfaces: eth0\n");
  // Blocks the port for any source, so it must go; the rule for port 22 next to it must survive.
  const std::string reject = R"(rule family="ipv4" port port="17366" protocol="tcp" reject)";
  const std::string otherPort = R"(rule family="ipv4" port port="22" protocol="tcp" drop)";
  const std::string otherSource = lanRule("ipv4", "192.168.1.0/24");
  // Shares a LAN range with our rules but is for port 8080, so it is not taken for the one that
  // opens 17366.
  const std::string otherAccept = R"(rule family="ipv4" source address="10.0.0.0/8" port port="8080" protocol="tcp" accept)";
  // A drop limited to one source address still counts as blocking our port.
  const std::string permanentDrop =
      R"(rule family="ipv4" source address="192.0.2.0/24" port port="17366" protocol="tcp" drop)";
  // 17366 lies inside 17000-18000, so the range blocks it. The zone work is neither the default
  // nor active: it loses this rule but gets none of ours.
  const std::string workDrop = R"(rule port port="17000-18000" protocol="tcp" drop)";
  rules("firewalld-runtime-public", reject + "\n" + otherPort + "\n");
  rules("firewalld-permanent-public", permanentDrop + "\n" + otherPort + "\n");
  // One of ours already there (from an earlier run) is not added again.
  rules("firewalld-permanent-home", otherAccept + "\n" + lanRule("ipv4", "10.0.0.0/8") + "\n" + otherSource + "\n");
  rules("firewalld-runtime-work", workDrop + "\n");

  const auto summary = detail::ensure(exe_, true);
  ASSERT_TRUE(summary) << summary.error().text();
  // The summary names the default zone first and then the other active ones, whereas the calls
  // below follow the order of --get-zones: home, public, work.
  EXPECT_EQ(*summary, "防火墙已放行入站（firewalld 区域 public、home，TCP 17366，仅局域网）");

  const std::string lan[] = {lanRule("ipv4", "10.0.0.0/8"), lanRule("ipv4", "172.16.0.0/12"),
                             lanRule("ipv4", "192.168.0.0/16"), lanRule("ipv6", "fe80::/10"),
                             lanRule("ipv6", "fc00::/7")};
  std::vector<std::string> want = {call({"firewall-cmd", "--state"}), call({"firewall-cmd", "--get-default-zone"}),
                                   call({"firewall-cmd", "--get-active-zones"}),
                                   call({"firewall-cmd", "--get-zones"})};
  auto add = [&](std::initializer_list<std::string_view> scope, std::size_t from) {
    for (std::size_t i = from; i < std::size(lan); ++i) {
      std::vector<std::string_view> words{"firewall-cmd"};
      words.insert(words.end(), scope);
      // words only holds views, so arg must live until the joined line has been built below.
      const std::string arg = "--add-rich-rule=" + lan[i];
      words.push_back(arg);
      std::string s;
      for (const auto w : words) s += (s.empty() ? "" : "\t") + std::string(w);
      want.push_back(s);
    }
  };
  want.push_back(call({"firewall-cmd", "--zone=home", "--list-rich-rules"}));
  add({"--zone=home"}, 0);
  want.push_back(call({"firewall-cmd", "--permanent", "--zone=home", "--list-rich-rules"}));
  add({"--permanent", "--zone=home"}, 1);
  want.push_back(call({"firewall-cmd", "--zone=public", "--list-rich-rules"}));
  want.push_back(call({"firewall-cmd", "--zone=public", "--remove-rich-rule=" + reject}));
  add({"--zone=public"}, 0);
  want.push_back(call({"firewall-cmd", "--permanent", "--zone=public", "--list-rich-rules"}));
  want.push_back(call({"firewall-cmd", "--permanent", "--zone=public", "--remove-rich-rule=" + permanentDrop}));
  add({"--permanent", "--zone=public"}, 0);
  // Outside the LAN zones both scopes are still listed, and only the blocking rule is removed.
  want.push_back(call({"firewall-cmd", "--zone=work", "--list-rich-rules"}));
  want.push_back(call({"firewall-cmd", "--zone=work", "--remove-rich-rule=" + workDrop}));
  want.push_back(call({"firewall-cmd", "--permanent", "--zone=work", "--list-rich-rules"}));
  // ufw is asked even after firewalld has been opened, since both may be running.
  want.push_back(call({"ufw", "status"}));
  EXPECT_EQ(calls(), want);

  // The stub appends what is added, so new rules come after the ones that were kept. From here on
  // this string hides the fixture's set().
  std::string set;
  for (const auto& r : lan) set += r + "\n";
  const std::map<std::string, std::string> after = {
      {"firewalld-runtime-public", otherPort + "\n" + set},
      {"firewalld-permanent-public", otherPort + "\n" + set},
      {"firewalld-runtime-home", set},
      {"firewalld-permanent-home", otherAccept + "\n" + lan[0] + "\n" + otherSource + "\n" +
                                       set.substr(lan[0].size() + 1)},
      {"firewalld-runtime-work", ""},
      {"firewalld-permanent-work", ""},
  };
  for (const auto& [file, text] : after) EXPECT_EQ(rules(file), text) << file;

  // Again: everything is in place, nothing is added or removed.
  clearCalls();
  // Now lanAcceptSource finds the five ranges in both scopes of both zones, so the second run only
  // lists.
  ASSERT_TRUE(detail::ensure(exe_, true));
  for (const auto& [file, text] : after) EXPECT_EQ(rules(file), text) << file;
  for (const auto& c : calls()) {
    EXPECT_THAT(c, Not(HasSubstr("--add-rich-rule"))) << c;
    EXPECT_THAT(c, Not(HasSubstr("--remove-rich-rule"))) << c;
  }
}

TEST_F(FirewallTest, FirewalldWithoutActiveZonesUsesTheDefaultZone) {
  set("firewalld-running");
  // No active zones file is written, so that listing comes back empty with status 0 and the
  // default zone alone is opened.
  rules("firewalld-default-zone", "work\n");
  const auto summary = detail::ensure(exe_, true);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, "防火墙已放行入站（firewalld 区域 work，TCP 17366，仅局域网）");
  EXPECT_EQ(rules("firewalld-permanent-work"),
            lanRule("ipv4", "10.0.0.0/8") + "\n" + lanRule("ipv4", "172.16.0.0/12") + "\n" +
                lanRule("ipv4", "192.168.0.0/16") + "\n" + lanRule("ipv6", "fe80::/10") + "\n" +
                lanRule("ipv6", "fc00::/7") + "\n");
  // Listing a zone creates its file in the stub, so an empty file means that the zone was looked
  // at and nothing was added.
  EXPECT_EQ(rules("firewalld-permanent-home"), "");
  EXPECT_EQ(rules("firewalld-runtime-public"), "");
}

TEST_F(FirewallTest, UfwAllowsOnlyPrivateRangesOnceAndRemovesDenyRules) {
  set("ufw-active");
  // Numbered from 1 as listed: 3 denies our TCP port and 5 rejects it for one address, so both
  // must go. Number 2 is for UDP and number 4 for another port and comment; they stay.
  rules("ufw-rules",
        "22/tcp|ALLOW IN|Anywhere|\n"
        "17366/udp|DENY IN|Anywhere|\n"
        "17366/tcp|DENY IN|Anywhere|\n"
        "8080/tcp|ALLOW IN|10.0.0.0/8|other program\n"
        "17366/tcp|REJECT IN|203.0.113.9|\n");
  const std::string lan =
      "17366/tcp|ALLOW IN|10.0.0.0/8|Orbivane LAN Direct Ports\n"
      "17366/tcp|ALLOW IN|172.16.0.0/12|Orbivane LAN Direct Ports\n"
      "17366/tcp|ALLOW IN|192.168.0.0/16|Orbivane LAN Direct Ports\n"
      "17366/tcp|ALLOW IN|fe80::/10|Orbivane LAN Direct Ports\n"
      "17366/tcp|ALLOW IN|fc00::/7|Orbivane LAN Direct Ports\n";
  const std::string untouched =
      "22/tcp|ALLOW IN|Anywhere|\n"
      "17366/udp|DENY IN|Anywhere|\n"
      "8080/tcp|ALLOW IN|10.0.0.0/8|other program\n";

  const auto summary = detail::ensure(exe_, true);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, "防火墙已放行入站（ufw 规则 Orbivane LAN Direct Ports，TCP 17366，仅局域网）");
  auto allow = [](std::string_view range) {
    return call({"ufw", "allow", "from", range, "to", "any", "port", "17366", "proto", "tcp", "comment",
                 "Orbivane LAN Direct Ports"});
  };
  // Deleting shifts the rules behind it, hence 5 before 3: with 3 gone first, the old number 5
  // would be number 4 and the second delete would miss it.
  EXPECT_THAT(
      calls(),
      ElementsAre(call({"firewall-cmd", "--state"}), call({"ufw", "status"}),
                  call({"ufw", "status", "numbered"}), call({"ufw", "--force", "delete", "5"}),
                  call({"ufw", "--force", "delete", "3"}), allow("10.0.0.0/8"), allow("172.16.0.0/12"),
                  allow("192.168.0.0/16"), allow("fe80::/10"), allow("fc00::/7")));
  EXPECT_EQ(rules("ufw-rules"), untouched + lan);

  // Twice: the old set goes before the new one comes, and a new deny rule goes too.
  write_text(state_ / "ufw-rules", rules("ufw-rules") + "17366|DENY IN|Anywhere|\n");
  clearCalls();
  ASSERT_TRUE(detail::ensure(exe_, true));
  EXPECT_EQ(rules("ufw-rules"), untouched + lan);
  const auto second = calls();
  // Two status questions and the numbered listing come first, then six deletes: the slice below
  // needs these nine entries to exist.
  ASSERT_GE(second.size(), 9u);
  // The list now holds 3 foreign rules, our 5 and the new deny, so 9 down to 4 go. The deny names
  // no protocol and therefore covers TCP too.
  EXPECT_THAT(std::vector(second.begin() + 3, second.begin() + 9),
              ElementsAre(call({"ufw", "--force", "delete", "9"}), call({"ufw", "--force", "delete", "8"}),
                          call({"ufw", "--force", "delete", "7"}), call({"ufw", "--force", "delete", "6"}),
                          call({"ufw", "--force", "delete", "5"}), call({"ufw", "--force", "delete", "4"})));
}

TEST_F(FirewallTest, FailedAddCarriesTheToolsOutput) {
  set("add-fails");
  // The tool's own message is on standard error and appears in brackets because run merges it into
  // the output by default.
  const struct {
    const char* flag;
    const char* text;
  } cases[] = {
      {"firewalld-running", "添加端口放行规则失败: exit status 112（Error: INVALID_ZONE: public）"},
      {"ufw-active", "添加端口放行规则失败: exit status 1（ERROR: Bad source address）"},
  };
  for (const auto& c : cases) {
    // Both flags are cleared first, because ensure tries firewalld before ufw and returns on its
    // failure; with the flag of the first case left on, ufw would not be reached. Removing a file
    // that is not there is no error.
    fs::remove(state_ / "firewalld-running");
    fs::remove(state_ / "ufw-active");
    set(c.flag);
    const auto summary = detail::ensure(exe_, true);
    ASSERT_FALSE(summary) << c.flag;
    EXPECT_EQ(summary.error().text(), c.text);
  }
}

TEST_F(FirewallTest, RunsToolsInTheCLocaleWithBoundedOutput) {
  // Writes far more than is kept, then a line on standard error, then fails. The utilities are
  // named by full path because PATH holds only the stubs.
  script("chatty",
         "#!/bin/sh\necho \"LC_ALL=$LC_ALL LANGUAGE=$LANGUAGE\"\n"
         "/usr/bin/head -c 200000 /dev/zero | /usr/bin/tr '\\0' x\necho oops >&2\nexit 3\n");
  // LC_ALL alone is not enough to check: the tool must also see LANGUAGE emptied, as it can select
  // translated messages.
  env_.set("LANGUAGE", "zh_CN");
  const auto ran = detail::run("chatty", {});
  // The script reaches its own exit although only part of its output is kept. If run stopped
  // reading at the limit, the pipe would fill and the script would hang in its write.
  EXPECT_EQ(ran.exitCode, 3);
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->text(), "exit status 3");
  // 64 * 1024 = 65536 bytes out of more than 200000, so the beginning is kept and the late "oops"
  // is dropped.
  EXPECT_EQ(ran.output.size(), detail::kOutputLimit);
  EXPECT_TRUE(ran.output.starts_with("LC_ALL=C LANGUAGE=\nxxx"));

  const auto missing = detail::run("no-such-firewall-tool", {});
  ASSERT_TRUE(missing.error);
  // A program that is not on PATH gives a start error in place of an exit status.
  EXPECT_EQ(missing.error->text(), "exec no-such-firewall-tool: no such file or directory");
}

TEST_F(FirewallTest, RunKillsAToolPastItsLimit) {
  // exec makes the sleep take over the shell's process, so the kill hits the sleep itself and
  // leaves no child behind.
  script("stuck", "#!/bin/sh\nexec /usr/bin/sleep 600\n");
  detail::RunOptions options;
  options.limit = std::chrono::milliseconds(500);
  const auto ran = detail::run("stuck", {}, options);
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->text(), "stuck 超过 500ms 未结束，已终止");
}

TEST_F(FirewallTest, RunEndsWithTheToolWhileItsChildHoldsTheOutput) {
  // The background sleep inherits standard output, so the pipe gives no end of file for 600
  // seconds although the script is done at once. It prints the sleeper's process id for the
  // clean-up.
  script("forks", "#!/bin/sh\n/usr/bin/sleep 600 &\necho $!\n");
  detail::RunOptions options;
  // Shorter than the sleep: a run that waited for the end of the pipe would reach this limit and
  // report an error.
  options.limit = std::chrono::minutes(5);
  const auto ran = detail::run("forks", {}, options);
  const int child = std::atoi(ran.output.c_str());
  // Done before the checks, so the sleeper goes away whatever they say. The guard matters because
  // kill with 0 or a negative number signals whole process groups.
  if (child > 0) ::kill(child, SIGKILL);
  EXPECT_FALSE(ran.error) << ran.error->text();
  EXPECT_GT(child, 0);
}

// Runs what as the unprivileged user "nobody" (directly when the test is not root) and
// gives back the text it returned.
template <class F>
std::string asNobody(F what) {
  // Without root there is nothing to give up, and what runs in the test process itself.
  if (::geteuid() != 0) return what();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The child works on a copy of the memory: variables that what changes are lost, and only the
  // returned text and files on disk reach the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const passwd* pw = ::getpwnam("nobody");
    // The order is fixed: dropping the groups and changing the group id need root, which is gone
    // after setuid.
    if (pw == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 ||
        ::setuid(pw->pw_uid) != 0)
      _exit(2);
    const std::string text = what();
    (void)!::write(fds[1], text.data(), text.size());
    // _exit skips the destructors and exit handlers of the copied test process, whose clean-up
    // belongs to the parent.
    _exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting for the child. The other way round, a text larger than the
  // pipe's buffer would leave the child blocked in write and the parent in waitpid. The end comes
  // only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST_F(FirewallTest, EnsureWithoutRootStartsNothing) {
  set("firewalld-running");
  set("ufw-active");
  // Goes through the public Ensure, which looks at the real effective uid, unlike the detail
  // version that is told the role.
  const std::string got = asNobody([&] {
    const auto r = Ensure(exe_);
    if (r) return std::string("succeeded");
    // Checks the identity of the error apart from its text, since callers recognise it with
    // base::is.
    return std::string(base::is(r.error(), ErrNeedAdmin) ? "need-admin:" : "other:") + r.error().text();
  });
  EXPECT_EQ(got, "need-admin:需要管理员权限才能调整防火墙规则");
  // Both flags are on, so any question to a firewall would have left a line in the log.
  EXPECT_THAT(calls(), IsEmpty());
}

// Plays a granted prompt: it logs the call, sets PKEXEC_UID and becomes the requested program,
// whose output and exit status pass through unchanged. The user does not change.
const std::string kPkexecRuns = R"(#!/bin/sh
{ printf 'pkexec'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; } >> '@STATE@/log'
PKEXEC_UID=$(/usr/bin/id -u) exec "$@"
)";

TEST_F(FirewallTest, FixWithoutRootAsksPkexecAndShowsTheOutcome) {
  // Prints a warning on standard error beside its summary. The box must show only the summary,
  // which holds because Fix keeps the two streams apart for pkexec. The script lies outside bin_,
  // so it is started by its full path.
  const fs::path elevated = script("elevated-ok", R"(#!/bin/sh
{ printf 'exe'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\tPKEXEC_UID=%s\n' "${PKEXEC_UID:+set}"; } >> '@STATE@/log'
echo "some warning" >&2
echo "防火墙已放行入站（ufw 规则 Orbivane LAN Direct Ports，TCP 17366，仅局域网）"
)",
                                   dir_.path());
  // Exit status 1 means that the elevated copy itself ran and failed, so its standard error
  // becomes the text of the box.
  const fs::path failing = script("elevated-fails", R"(#!/bin/sh
echo "添加端口放行规则失败: exit status 1（ERROR: Bad source address）" >&2
exit 1
)",
                                  dir_.path());
  // 126 is a dismissed prompt: the user's own choice, shown in a box and returned as success.
  const std::string dismissed =
      "#!/bin/sh\necho 'Error executing command as another user: Request dismissed' >&2\nexit 126\n";
  // 127 takes the default branch: no box, just an error that contains what pkexec said.
  const std::string refused =
      "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\nexit 127\n";
  const struct {
    const char* name;
    std::string pkexec;  // "" = no pkexec on PATH
    fs::path exe;
    // What asNobody brings back: a "box caption|text" line for each box, then "ok" or "error" with
    // its text.
    std::string want;
  } cases[] = {
      {"elevated copy opened", kPkexecRuns, elevated,
       "box 已开启局域网直连|防火墙已放行入站（ufw 规则 Orbivane LAN Direct Ports，TCP 17366，仅局域网）\n\n"
       "两台机器在同一个路由器下时，会自动走本地链路，不再绕公网中继。\nok"},
      {"elevated copy failed", kPkexecRuns, failing,
       "box 设置失败|添加端口放行规则失败: exit status 1（ERROR: Bad source address）\n"
       "error 添加端口放行规则失败: exit status 1（ERROR: Bad source address）"},
      {"prompt dismissed", dismissed, elevated,
       "box 已取消|没有获得管理员权限，局域网直连暂时不可用，连接会走中继（稍慢，但能用）。\nok"},
      {"not authorized", refused, elevated,
       "error 申请管理员权限失败: exit status 127（Error executing command as another user: Not "
       "authorized）"},
      {"no pkexec", "", elevated, "error 申请管理员权限失败: exec pkexec: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Without this the stub of the case before would still answer in the case that wants no
    // pkexec.
    fs::remove(bin_ / "pkexec");
    if (!c.pkexec.empty()) script("pkexec", c.pkexec);
    clearCalls();
    // The report and the writer live inside the lambda because it may run in a forked child; only
    // the returned string comes back.
    const std::string got = asNobody([&] {
      std::string report;
      testing::MemoryWriter out;
      const auto r = Fix(
          c.exe,
          [&](std::string_view caption, std::string_view text) {
            report += "box " + std::string(caption) + "|" + std::string(text) + "\n";
          },
          out);
      report += r ? "ok" : "error " + r.error().text();
      // Without root, Fix writes nothing to out, so text there would show up behind the outcome
      // and break the comparison.
      return report + out.text();
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The last run of the opening copy: pkexec was asked for exactly it, and it ran elevated.
  fs::remove(bin_ / "pkexec");
  script("pkexec", kPkexecRuns);
  clearCalls();
  (void)asNobody([&] {
    testing::MemoryWriter out;
    (void)Fix(
        elevated, [](std::string_view, std::string_view) {}, out);
    // The outcome does not matter here; the log on disk tells what was started.
    return std::string();
  });
  EXPECT_THAT(calls(), ElementsAre(call({"pkexec", elevated.string(), "-fix-firewall"}),
                                   call({"exe", "-fix-firewall", "PKEXEC_UID=set"})));
}

TEST_F(FirewallTest, FixAsRootShowsBoxesAndUnderPkexecPrintsTheSummary) {
  set("ufw-active");
  std::vector<std::string> boxes;
  const MessageBox box = [&](std::string_view caption, std::string_view text) {
    boxes.push_back(std::string(caption) + "|" + std::string(text));
  };
  const std::string summary = "防火墙已放行入站（ufw 规则 Orbivane LAN Direct Ports，TCP 17366，仅局域网）";
  {
    // With no PKEXEC_UID, root is taken to have a display, so the summary goes into a box with the
    // LAN note and nothing is written to out.
    env_.unset("PKEXEC_UID");
    testing::MemoryWriter out;
    ASSERT_TRUE(detail::fix(exe_, box, out, true));
    EXPECT_THAT(boxes, ElementsAre("已开启局域网直连|" + summary +
                                   "\n\n两台机器在同一个路由器下时，会自动走本地链路，不再绕公网中继。"));
    EXPECT_EQ(out.text(), "");
  }
  {
    boxes.clear();
    // Any value that is not empty will do. The summary must then be a line of its own in out,
    // since the waiting parent takes the last line printed as the text for its box.
    env_.set("PKEXEC_UID", "1000");
    testing::MemoryWriter out;
    ASSERT_TRUE(detail::fix(exe_, box, out, true));
    EXPECT_THAT(boxes, IsEmpty());
    EXPECT_EQ(out.text(), summary + "\n");
  }
  set("add-fails");
  const std::string error = "添加端口放行规则失败: exit status 1（ERROR: Bad source address）";
  {
    testing::MemoryWriter out;
    // PKEXEC_UID is still set from the block above, so the error is only returned: showing it is
    // left to the parent.
    const auto r = detail::fix(exe_, box, out, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
    EXPECT_THAT(boxes, IsEmpty());
    EXPECT_EQ(out.text(), "");
  }
  {
    env_.unset("PKEXEC_UID");
    testing::MemoryWriter out;
    // The same failure without PKEXEC_UID: now it is both shown in a box and returned.
    const auto r = detail::fix(exe_, box, out, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
    EXPECT_THAT(boxes, ElementsAre("设置失败|" + error));
  }
}

}  // namespace
}  // namespace orbivane::firewall
