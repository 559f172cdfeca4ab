#include "diag/diag.hpp"

#include "api/test_responder.hpp"
#include "buildinfo/buildinfo.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace orbivane::diag {
namespace {

using orbivane::testing::CoturnServer;
using orbivane::testing::MemoryWriter;
using orbivane::testing::ScopedEnv;
using orbivane::testing::TempDir;
using orbivane::testing::XvfbDisplay;
namespace fs = std::filesystem;

// Labels are padded to 22 characters: the blanks are spelled out here as counts, so
// that a padding by bytes instead of characters shows.
std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Puts a backslash before each regex metacharacter, so that paths, dots and verdict brackets match
// only themselves: "[1/6]" becomes "\[1/6\]". The bytes of the Chinese text are outside the ASCII
// set and pass through unchanged.
std::string escaped(std::string_view s) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// One expected line: the whole line as it is, or a pattern for lines with values that
// vary (times, sizes of encoded data, addresses).
struct Line {
  std::string pattern;
};
// Fixed text becomes a pattern too, which lets expectLines treat both kinds of line with one
// regex_match.
Line exact(std::string_view s) { return Line{escaped(s)}; }
Line like(std::string pattern) { return Line{std::move(pattern)}; }

// A line feed ends a line and does not start another, so a final one adds no empty entry. Text
// that stops without one gets a visible mark: "a\n\nb" gives "a", "" and "b<no line feed>", and
// the comparison then fails on the last line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Compares the lines both sides have, then the counts. A missing or extra line therefore never
// causes an access past the end, and the count failure prints the whole report.
void expectLines(const std::string& text, const std::vector<Line>& want) {
  const std::vector<std::string> got = splitLines(text);
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], std::regex(want[i].pattern)))
        << "line " << i + 1 << ": " << got[i] << "\n  expected: " << want[i].pattern;
  }
  EXPECT_EQ(got.size(), want.size()) << text;
}

// The parts of a report whose lines these tests check one section at a time.
std::vector<std::string> section(const std::string& text, std::string_view heading) {
  // The result starts with the heading line itself and stops before the next blank line, or at the
  // end of the text. A heading that is not found gives an empty vector, which is why callers
  // assert the size before they index.
  const std::vector<std::string> all = splitLines(text);
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : all) {
    if (l.starts_with(heading)) in = true;
    if (!in) continue;
    if (l.empty()) break;
    out.push_back(l);
  }
  return out;
}

// The blank line that closes a section is part of its block here, so the blocks can be joined
// without separators.
const std::vector<Line> kHeader = {
    exact("Orbivane 客户端诊断报告"),
    like(R"(生成时间: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"),
    exact("版本:     " + buildinfo::VersionLine()),
    exact(""),
};

const std::vector<Line> kConclusion = {
    exact("[6/6] 结论"),
    exact("  以上任意 [FAIL] 都会导致对应能力不可用；H.264 失败会自动回退分块 JPEG，"),
    exact("  P2P 失败会自动回退服务端中继，二者都不影响「能不能连上」。"),
};

// The same block is expected with and without a display, so the codec check must not depend on the
// screen: its picture stays 640x360 even when the captured screen is 800x600. Padding follows the
// 22 character rule, 3 characters plus 19 blanks or 4 plus 18. The warm-up pattern accepts 1 to 26
// frames.
const std::vector<Line> kVideo = {
    exact("[3/6] H.264 编解码（FFmpeg）"),
    like("  \\[OK\\]   编码器" + blanks(19) + " .+（(硬件|软件)），输出 640x360"),
    like("  \\[OK\\]   编码一帧" + blanks(18) +
         " AU [1-9][0-9]* 字节，关键帧=true，SPS/PPS [1-9][0-9]* 字节"),
    like("  \\[OK\\]   解码出图" + blanks(18) + " 预热 ([1-9]|1[0-9]|2[0-6]) 帧后出图（640x360）"),
    exact(""),
};

// A candidates line with any of this machine's addresses; the loopback one is always
// among them.
Line candidatesLine() {
  return like("  \\[OK\\]   候选发现" + blanks(18) + R"( [1-9][0-9]* 个: .*127\.0\.0\.1:[0-9]+.*)");
}

std::vector<Line> joined(std::initializer_list<std::vector<Line>> parts) {
  std::vector<Line> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// File times use their own clock, so the value goes through from_sys instead of being assigned as
// it is. A failed assertion here leaves only this helper; the calling test goes on.
void setModTime(const fs::path& p, std::time_t t) {
  std::error_code ec;
  fs::last_write_time(
      p, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)), ec);
  ASSERT_FALSE(ec) << ec.message();
}

class DiagTest : public ::testing::Test {
 protected:
  DiagTest() {
    // With proxy variables left over from the user's session, requests meant for the local
    // responder could go elsewhere.
    api::testing::UnsetProxyVariables(env_);
    // Without a display the screen check fails by default; a test that wants a capture sets
    // DISPLAY itself.
    env_.unset("DISPLAY");
    // Nothing answers there: no test reaches a public STUN server.
    env_.set("ORBIVANE_STUN_FALLBACK", "stun:127.0.0.1:9");
    // The report prints the file's modification time as local time, so the zone is fixed to make
    // the expected text the same on every machine. tzset has to follow, since the C library keeps
    // the zone it read earlier.
    env_.set("TZ", "UTC");
    ::tzset();
  }
  // Leaving out autostart passes an empty AutostartStatus, the case of a system without such a
  // facility.
  std::string report(std::string_view server, const fs::path& config, std::string_view logDir,
                     const AutostartStatus& autostart = {}) {
    MemoryWriter out;
    Report(out, server, config, logDir, autostart);
    return out.text();
  }

  ScopedEnv env_;
  TempDir dir_;
};

TEST_F(DiagTest, WholeReportOnAWorkingMachine) {
  // The size decides the expected capture line: 800 pixels at 4 bytes give stride 3200, and 600
  // rows of that give 1920000 bytes. The display, the STUN server and the responder are locals of
  // the test, so they are still up while the report runs.
  XvfbDisplay x({.width = 800, .height = 600});
  x.fill(0, 0, 800, 600, 0x336699);
  env_.set("DISPLAY", x.name());
  CoturnServer stun;
  env_.set("ORBIVANE_STUN_FALLBACK", "stun:" + stun.address());
  api::testing::Responder server([](const auto&) { return api::testing::Answer(200, "ok"); });

  const fs::path config = dir_.path() / "agent.json";
  orbivane::testing::write_text(config, R"({"server":"x"})");  // 14 bytes
  setModTime(config, 1797502500);                              // 2026-12-17 10:15:00 UTC
  const fs::path logs = dir_.path() / "logs";
  fs::create_directory(logs);

  // The URL is given with a trailing slash on purpose; the request seen at the end must still be
  // "/healthz" and not "//healthz".
  const std::string text = report(server.url() + "/", config, logs.string(), [] {
    return base::Result<Autostart>(Autostart{.present = true, .command = "/usr/bin/orbivane -autostart"});
  });

  expectLines(
      text,
      joined({
          kHeader,
          {
              exact("[1/6] 本地配置"),
              exact("  配置文件: " + config.string()),
              exact("  [OK]   配置文件" + blanks(18) + " 存在，14 字节，修改于 2026-12-17 10:15:00"),
              exact("  日志目录: " + logs.string()),
              exact("  [OK]   日志目录" + blanks(18) + " 已创建"),
              exact("  [OK]   开机自启" + blanks(18) + " 已启用: /usr/bin/orbivane -autostart"),
              exact(""),
              exact("[2/6] 屏幕采集"),
              exact("  [OK]   抓屏" + blanks(20) + " 800x600，stride=3200，一帧 1920000 字节"),
              exact(""),
          },
          kVideo,
          {
              exact("[4/6] P2P 打洞（UDP / STUN）"),
              exact("  STUN 服务器: stun:" + stun.address()),
              // The reflexive address the STUN server saw comes first.
              like("  \\[OK\\]   候选发现" + blanks(18) + R"( [1-9][0-9]* 个: 127\.0\.0\.1:[0-9]+(, .+)?)"),
              exact(""),
              exact("[5/6] 服务端连通性"),
              like("  \\[OK\\]   健康检查" + blanks(18) + R"( HTTP 200，耗时 [0-9.hms]+)"),
              exact(""),
          },
          kConclusion,
      }));

  // The count matches the list.
  const std::vector<std::string> p2p = section(text, "[4/6]");
  // Heading, STUN server line and candidates line. The assertion protects the index 2 used below.
  ASSERT_EQ(p2p.size(), 3u);
  std::smatch m;
  // The match results point into p2p[2], so that vector has to outlive m.
  ASSERT_TRUE(std::regex_search(p2p[2], m, std::regex(R"( ([0-9]+) 个: (.*)$)")));
  const std::string list = m[2];
  // Entries are separated by commas, so n addresses contain n - 1 of them: a list "a, b, c" has
  // two commas and must be announced as 3.
  EXPECT_EQ(std::stoul(m[1]), 1 + static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Target, "/healthz");
}

// Every check that can fail here fails, and the report still goes on to its end.
TEST_F(DiagTest, NothingSetUpStillEndsWithTheConclusion) {
  // Neither path is created, which must give warnings and not failures, as on a machine before its
  // first login.
  const fs::path config = dir_.path() / "agent.json";
  const fs::path logs = dir_.path() / "logs";
  // The text of the autostart error must show up unchanged as the verdict. The empty server makes
  // the last check an [INFO] line that says it was skipped.
  const std::string text = report("", config, logs.string(), [] {
    return base::Result<Autostart>(base::fail("读取自启动项失败: 权限不足"));
  });

  expectLines(text,
              joined({
                  kHeader,
                  {
                      exact("[1/6] 本地配置"),
                      exact("  配置文件: " + config.string()),
                      exact("  [WARN] 配置文件" + blanks(18) +
                            " 尚未首次登录（正常，首次运行需 -server/-email/-password）"),
                      exact("  日志目录: " + logs.string()),
                      exact("  [WARN] 日志目录" + blanks(18) + " 尚未创建（-log-dir 启用后自动建）"),
                      exact("  [FAIL] 开机自启" + blanks(18) + " 读取自启动项失败: 权限不足"),
                      exact(""),
                      exact("[2/6] 屏幕采集"),
                      exact("  [FAIL] 抓屏初始化" + blanks(17) + " 拿不到屏幕尺寸（可能运行在无桌面会话中）"),
                      exact(""),
                  },
                  kVideo,
                  {
                      exact("[4/6] P2P 打洞（UDP / STUN）"),
                      exact("  STUN 服务器: stun:127.0.0.1:9"),
                      candidatesLine(),
                      exact(""),
                      exact("[5/6] 服务端连通性"),
                      exact("  [INFO] 服务端" + blanks(19) + " 未指定 -server，跳过"),
                      exact(""),
                  },
                  kConclusion,
              }));
}

TEST_F(DiagTest, HealthVerdictFollowsTheStatus) {
  struct Case {
    int status;
    std::string server_suffix;
    std::string verdict;
  };
  // 399 and 400 sit on the two sides of the limit: below 400 counts as reachable, even without
  // being a 2xx status. The suffixes add no, one or three slashes, all of which must lead to the
  // same request path. "[OK]" carries two blanks to be as wide as "[FAIL]".
  const std::vector<Case> cases = {
      {200, "", "[OK]  "},  {204, "///", "[OK]  "}, {399, "", "[OK]  "},
      {400, "/", "[FAIL]"}, {500, "", "[FAIL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new responder for each case, so that the request count below covers this case alone.
    api::testing::Responder server([&](const auto&) { return api::testing::Answer(c.status, "{}"); });
    const std::string text = report(server.url() + c.server_suffix, dir_.path() / "agent.json", "");
    const std::vector<std::string> got = section(text, "[5/6]");
    ASSERT_EQ(got.size(), 2u) << text;
    // The verdict must be escaped: as a raw pattern "[OK]" would be a character class matching a
    // single O or K.
    EXPECT_TRUE(
        std::regex_match(got[1], std::regex("  " + escaped(c.verdict) + " 健康检查" + blanks(18) + " HTTP " +
                                            std::to_string(c.status) + "，耗时 [0-9.hms]+")))
        << got[1];
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Target, "/healthz");
    EXPECT_TRUE(text.ends_with("  P2P 失败会自动回退服务端中继，二者都不影响「能不能连上」。\n"));
  }
}

TEST_F(DiagTest, UnreachableServerIsAFailureWithTheError) {
  // Port 9 (discard) has no listener on loopback here.
  const std::string text = report("http://127.0.0.1:9", dir_.path() / "agent.json", "");
  const std::vector<std::string> got = section(text, "[5/6]");
  ASSERT_EQ(got.size(), 2u) << text;
  // The wording of a connection error comes from lower layers, so only the address is required to
  // appear in it.
  EXPECT_TRUE(
      std::regex_match(got[1], std::regex("  \\[FAIL\\] 健康检查" + blanks(18) + " .*127\\.0\\.0\\.1.*")))
      << got[1];
}

TEST_F(DiagTest, LocalConfigurationVerdicts) {
  // One plain file serves two purposes. As the parent of the config path it makes stat fail with
  // "not a directory", which is a failure and not the usual "not there yet"; as the log directory
  // it exists but is no directory, which still counts as not created.
  const fs::path file = dir_.path() / "plain-file";
  orbivane::testing::write_text(file, "x");
  const fs::path logs = dir_.path() / "logs";
  fs::create_directory(logs);

  struct Case {
    std::string name;
    fs::path config;
    std::string logDir;
    AutostartStatus autostart;
    std::vector<std::string> verdicts;  // the lines after the two path lines, in order
  };
  const std::vector<Case> cases = {
      {"config below a file, log dir is a file, autostart absent",
       file / "agent.json",
       file.string(),
       [] { return base::Result<Autostart>(Autostart{}); },
       {"  [FAIL] 配置文件" + blanks(18) + " stat " + (file / "agent.json").string() + ": not a directory",
        "  [WARN] 日志目录" + blanks(18) + " 尚未创建（-log-dir 启用后自动建）",
        "  [INFO] 开机自启" + blanks(18) + " 未启用"}},
      {"no autostart facility",
       dir_.path() / "agent.json",
       logs.string(),
       AutostartStatus{},
       {"  [WARN] 配置文件" + blanks(18) + " 尚未首次登录（正常，首次运行需 -server/-email/-password）",
        "  [OK]   日志目录" + blanks(18) + " 已创建", "  [INFO] 开机自启" + blanks(18) + " 未启用"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = report("", c.config, c.logDir, c.autostart);
    const std::vector<std::string> got = section(text, "[1/6]");
    // Heading, config path, its verdict, log path, its verdict, autostart: the three verdicts are
    // therefore at 2, 4 and 5.
    ASSERT_EQ(got.size(), 6u) << text;
    EXPECT_EQ(got[1], "  配置文件: " + c.config.string());
    EXPECT_EQ(got[2], c.verdicts[0]);
    EXPECT_EQ(got[3], "  日志目录: " + c.logDir);
    EXPECT_EQ(got[4], c.verdicts[1]);
    EXPECT_EQ(got[5], c.verdicts[2]);
  }
}

// A writer that refuses everything does not stop the report: it is still offered every
// line, the conclusion last.
TEST_F(DiagTest, WritingErrorsAreIgnored) {
  // Records the text before refusing it, so the test can see what was offered although nothing was
  // accepted.
  class refusing final : public base::Writer {
   public:
    base::Result<std::size_t> Write(std::string_view bytes) override {
      offered.emplace_back(bytes);
      return base::fail("磁盘已满");
    }
    std::vector<std::string> offered;
  } out;
  Report(out, "", dir_.path() / "agent.json", "", {});
  // Two entries at least, so that front and back exist and are different writes. Comparing them
  // with whole lines, line feed included, also shows that a line is handed over in a single Write.
  ASSERT_GE(out.offered.size(), 2u);
  EXPECT_EQ(out.offered.front(), "Orbivane 客户端诊断报告\n");
  EXPECT_EQ(out.offered.back(), "  P2P 失败会自动回退服务端中继，二者都不影响「能不能连上」。\n");
}

}  // namespace
}  // namespace orbivane::diag
