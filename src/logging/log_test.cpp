/*
 * Runs the log against a real temporary folder with a manual clock, so dates and sizes are exact.
 * The fixture sets the zone to UTC and the clock to a fixed second, and its open() goes through
 * the public Open. The tests provoke rotation by advancing clock_, by writing up to the size limit
 * or by placing files before open(), then read the folder and the console text back. The
 * DefaultDir tests at the end use a temporary home instead of the fixture.
 */
#include "logging/log.hpp"

#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <thread>

namespace orbivane::logging {
namespace {

using namespace std::chrono_literals;
using testing::read_text;

// Local time is UTC here, so calendar stamps are predictable.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TZ", "UTC");
    tzset();
    clock_.set_wall(base::WallTime(std::chrono::seconds(1797499831)));  // 2026-12-17 09:30:31 UTC
  }
  void TearDown() override { tzset(); }

  // Casts the writer back to its concrete type so that tests can call Close on it too. The writer
  // keeps a reference to clock_, which outlives it because fixture members go after the test
  // body's locals.
  std::shared_ptr<rotatingWriter> open(std::shared_ptr<base::Writer> console = nullptr) {
    auto log = Open(dir_.path().string(), "orbivane", std::move(console), clock_);
    EXPECT_TRUE(log) << log.error().text();
    return std::dynamic_pointer_cast<rotatingWriter>(log->writer);
  }
  fs::path file(const std::string& suffix = "") const {
    return dir_.path() / ("orbivane-20261217.log" + suffix);
  }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
  base::ManualClock clock_;
};

TEST_F(LogTest, LoggerWritesPrefixLocalTimeAndOneWholeLine) {
  auto console = std::make_shared<testing::MemoryWriter>();
  auto w = open(console);
  Logger main(w, "[Orbivane] ", clock_);
  main.Print("已退出");
  main.Printf("版本 {}", "1.13.0\n");  // a line end already there is not doubled
  const std::string expected =
      "[Orbivane] 2026/12/17 09:30:31 已退出\n[Orbivane] 2026/12/17 09:30:31 版本 1.13.0\n";
  EXPECT_EQ(read_text(file()), expected);
  EXPECT_EQ(console->text(), expected);
  // Two messages must arrive as two writes: prefix, time, text and line end are joined before the
  // writer sees them.
  EXPECT_EQ(console->writes(), 2u);
}

TEST_F(LogTest, RestartOnTheSameDayMovesTheFirstRunToDotOne) {
  auto first = open();
  ASSERT_TRUE(first->Write("run 1\n"));
  ASSERT_TRUE(first->Close());
  // Opening is enough to rotate: the file of the first run exists, so it is shifted before
  // anything is written.
  auto second = open();
  EXPECT_EQ(read_text(file(".1")), "run 1\n");
  EXPECT_EQ(read_text(file()), "");
  ASSERT_TRUE(second->Write("run 2\n"));
  EXPECT_EQ(read_text(file()), "run 2\n");
}

TEST_F(LogTest, EightMebibytesExactlyStaysOneMoreByteRotates) {
  auto w = open();
  const std::string chunk(1024 * 1024, 'a');
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(w->Write(chunk));
  // Seven chunks make 7340032 bytes; this adds 1048575, which leaves room for exactly one more
  // byte.
  ASSERT_TRUE(w->Write(std::string(kMaxFileSize - 7 * chunk.size() - 1, 'b')));
  ASSERT_TRUE(w->Write("c"));  // now exactly 8 MiB
  EXPECT_EQ(fs::file_size(file()), static_cast<std::uintmax_t>(kMaxFileSize));
  EXPECT_FALSE(fs::exists(file(".1")));
  // 8388608 + 1 passes the limit, so the full file moves to .1 and this byte starts the new one.
  ASSERT_TRUE(w->Write("d"));
  EXPECT_EQ(fs::file_size(file(".1")), static_cast<std::uintmax_t>(kMaxFileSize));
  EXPECT_EQ(read_text(file()), "d");
}

TEST_F(LogTest, RotationShiftsOneToSevenAndDropsTheOldest) {
  // Fills every numbered slot, so the shift has to delete "old 7" before "old 6" can take its
  // name.
  for (int n = 1; n <= 7; ++n) testing::write_text(file("." + std::to_string(n)), "old " + std::to_string(n));
  testing::write_text(file(".8"), "stray");
  testing::write_text(file(), "current");
  // After the shift there are seven numbered files and one stray, eight in all, so prune removes
  // one: .8.
  auto w = open();
  EXPECT_EQ(read_text(file(".1")), "current");
  for (int n = 2; n <= 7; ++n)
    EXPECT_EQ(read_text(file("." + std::to_string(n))), "old " + std::to_string(n - 1));
  // Seven kept files at most; the stray goes, never the newest history.
  EXPECT_FALSE(fs::exists(file(".8")));
  EXPECT_EQ(read_text(file()), "");
}

TEST_F(LogTest, MidnightStartsTheNewDaysFileWithoutShifting) {
  clock_.set_wall(base::WallTime(std::chrono::seconds(1797551999)));  // 2026-12-17 23:59:59 UTC
  auto w = open();
  ASSERT_TRUE(w->Write("late\n"));
  // One second later it is 2026-12-18 00:00:00. The stamp changes, and since no file has the new
  // name yet, nothing is shifted.
  clock_.advance(1s);
  ASSERT_TRUE(w->Write("early\n"));
  EXPECT_EQ(read_text(file()), "late\n");
  EXPECT_EQ(read_text(dir_.path() / "orbivane-20261218.log"), "early\n");
  EXPECT_FALSE(fs::exists(file(".1")));
}

TEST_F(LogTest, UnwritableFolderReplacesLinesWithOneConsoleNoticeAndNeverFails) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the folder of an open file: it cannot become a plain file";
#endif
  auto console = std::make_shared<testing::MemoryWriter>();
  auto w = open(console);
  Logger logger(w, "[x] ", clock_);
  // A plain file where the folder was: every open fails, even for root.
  fs::remove_all(dir_.path());
  testing::write_text(dir_.path(), "not a folder");
  // The writer still holds its open file, so only a new day makes it open a path again and meet
  // the failure.
  clock_.advance(24h);
  auto r = w->Write("line one\n");
  ASSERT_TRUE(r);
  // "line one" and its line end are 9 bytes, reported as written although they reached no file.
  EXPECT_EQ(*r, 9u);
  logger.Print("line two");
  const std::string out = console->text();
  EXPECT_EQ(out.find("line"), std::string::npos);
  const auto notice =
      "[日志落盘失败] 打开日志 " + (dir_.path() / "orbivane-20261218.log").string() + " 失败: ";
  EXPECT_TRUE(out.starts_with(notice)) << out;
  // One notice per failed write: the direct Write and the Print each tried to open the file again.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  // Puts a folder back at the path, so that dir_ names a folder again when the fixture is torn
  // down.
  fs::remove(dir_.path());
  fs::create_directories(dir_.path());
}

TEST_F(LogTest, WriteAfterCloseFailsAndSecondCloseSucceeds) {
  auto w = open();
  ASSERT_TRUE(w->Close());
  auto r = w->Write("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrClosed));
  EXPECT_TRUE(w->Close());
}

TEST_F(LogTest, BlankFolderMeansConsoleOnly) {
  auto console = std::make_shared<testing::MemoryWriter>();
  auto log = Open("  ", "orbivane", console, clock_);
  ASSERT_TRUE(log);
  // The very same object comes back, not a wrapper around it.
  EXPECT_EQ(log->writer, console);
  EXPECT_TRUE(log->closer->Close());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  // No console either: lines go nowhere, without failing.
  auto none = Open("", "orbivane", nullptr, clock_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->writer->Write("x"));
}

TEST_F(LogTest, FolderThatCannotBeMadeFailsOpen) {
  testing::write_text(dir_.path() / "file", "x");
  // A plain file stands where a parent folder is needed, so creating the folder fails before any
  // log file is opened.
  const std::string bad = (dir_.path() / "file" / "logs").string();
  auto log = Open(bad, "orbivane", nullptr, clock_);
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().text().starts_with("创建日志目录 " + bad + " 失败: ")) << log.error().text();
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  auto w = open();
  // Each logger has its own mutex, so lines from a and b are kept apart only by the lock inside
  // the shared writer.
  Logger a(w, "[a] ", clock_), b(w, "[b] ", clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        (t % 2 ? a : b).Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  // The 1600 lines are at most 143 bytes each, about 229 kB, so no rotation splits them over two
  // files.
  std::istringstream in(read_text(file()));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A line cut by another thread's text would not end in its full run of 100 x.
    EXPECT_TRUE(line.ends_with(std::string(100, 'x'))) << line;
  }
  EXPECT_EQ(lines, 1600);
}

#ifdef _WIN32
TEST(LogDefaultDir, IsUnderAppData) {
  testing::TempHome home;
  EXPECT_EQ(DefaultDir(), home.state() / "Orbivane" / "logs");
}
#else
TEST(LogDefaultDir, FollowsXdgStateHome) {
  testing::TempHome home;
  EXPECT_EQ(DefaultDir(), home.state() / "Orbivane" / "logs");
  // Without the variable the path is built from HOME; without HOME too, the temporary folder is
  // the last resort.
  home.env().unset("XDG_STATE_HOME");
  EXPECT_EQ(DefaultDir(), home.home() / ".local/state/Orbivane/logs");
  home.env().unset("HOME");
  EXPECT_EQ(DefaultDir(), base::temp_dir() / "Orbivane" / "logs");
}
#endif

}  // namespace
}  // namespace orbivane::logging
