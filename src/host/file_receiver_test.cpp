/*
 * Drives the file receiver with encoded frames, as a controller would, and checks the three things
 * it produces: files on disk, acknowledgements and log lines. The two name helpers are tested
 * directly with tables of inputs; the fixture then covers whole transfers, which run as a start
 * frame, data frames and an end frame with the same id. The fixture collects sent frames and log
 * text in memory, and acks() empties its list on each call, so every check sees only what came
 * since the previous one. The later tests cover stray frames, folders and files that cannot be
 * created, and names already taken by files or links.
 */
#include "host/file_receiver.hpp"

#include "base/text.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <vector>

namespace orbivane::proto {
// GoogleTest finds this by argument-dependent lookup, so it has to live in FileAck's own
// namespace; failed matches then show the fields instead of raw bytes.
void PrintTo(const FileAck& a, std::ostream* os) {
  *os << "{id " << a.ID << " ack " << a.Ack << " fail \"" << a.Fail << "\"}";
}
}  // namespace orbivane::proto

namespace orbivane::host {
namespace {

namespace fs = std::filesystem;
using proto::FileAck;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::read_text;
using testing::write_text;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// A path from UTF-8 text (a plain std::string is read in the ANSI code page on Windows).
fs::path u8path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Every entry below root, as UTF-8 paths relative to it with "/" between elements.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // Links to folders are listed but not entered, which is the iterator's default.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::u8string rel = e.path().lexically_relative(root).generic_u8string();
    out.emplace(rel.begin(), rel.end());
  }
  return out;
}

// A symbolic link at link. False only on Windows, where making one needs a privilege
// users do not have (and wine has none at all).
bool makeSymlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  // Elsewhere a link that cannot be made is a broken setup and fails the test; on Windows the
  // false result lets the caller leave the case out.
  if (ec && !kWindows) ADD_FAILURE() << "symlink " << link << ": " << ec.message();
  return !ec;
}

// A receiver writing into a throw-away folder, with its log in memory and its
// acknowledgements collected.
class FileReceiverTest : public ::testing::Test {
 protected:
  // Not created here: the receiver makes the folder when a transfer starts, and some tests check
  // whether that happened.
  fs::path dest() const { return dir_.path() / "in"; }

  // The receiver cannot be copied or moved; returning it as a temporary builds it straight into
  // the caller's variable. Its callback holds this, so it must not outlive the fixture.
  fileReceiver make(fs::path dest) {
    return fileReceiver(std::move(dest), std::make_shared<logging::Logger>(out_, "[host] "),
                        [this](std::span<const std::uint8_t> frame) -> base::Result<void> {
                          // Copied because the span is only a view of the sender's frame, which is
                          // gone after the call.
                          sent_.emplace_back(frame.begin(), frame.end());
                          return base::fail("连接已断开");  // must make no difference
                        });
  }

  static void meta(fileReceiver& rx, std::uint32_t id, std::string name, std::int64_t size) {
    rx.Handle(
        proto::encodeJSONFrame(proto::TypeFileMeta, proto::FileMeta{id, std::move(name), size, "up", ""}));
  }
  static void data(fileReceiver& rx, std::uint32_t id, std::string_view bytes) {
    rx.Handle(proto::EncodeFileData(id, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  static void end(fileReceiver& rx, std::uint32_t id, std::string error = "") {
    // Name, size and direction stay blank because the receiver reads only the id and the error of
    // an end frame.
    rx.Handle(proto::encodeJSONFrame(proto::TypeFileEnd, proto::FileMeta{id, "", 0, "", std::move(error)}));
  }

  // The acknowledgements sent since the last call.
  std::vector<FileAck> acks() {
    std::vector<FileAck> out;
    for (const auto& frame : sent_) {
      FileAck a;
      EXPECT_TRUE(proto::decodeJSONFrame(frame, proto::TypeFileAck, a));
      out.push_back(a);
    }
    // Emptied so that the next call returns only newer acknowledgements.
    sent_.clear();
    return out;
  }
  std::string logText() const { return out_->text(); }

  testing::TempDir dir_;
  std::shared_ptr<testing::MemoryWriter> out_ = std::make_shared<testing::MemoryWriter>();
  std::vector<base::Bytes> sent_;
};

// The cleaning order decides the results. The name is cut at a NUL, control characters go,
// backslashes become slashes, trailing slashes are dropped, and the last element is trimmed. So
// "dir/" keeps "dir", while "a/ " ends in a space, leaves " " as its last element and falls back
// to the placeholder.
TEST(SanitizeName, KeepsOnlyTheLastTrimmedElement) {
  // Entries with a NUL give their length explicitly, since a plain literal would stop there: 8
  // characters, the NUL and 8 more make 17.
  const struct {
    std::string in, want;
  } cases[] = {
      {R"(..\..\secret.txt)", "secret.txt"},
      {"../../secret.txt", "secret.txt"},
      {"a/b/c.txt", "c.txt"},
      {R"(C:\Users\me\报告.pdf)", "报告.pdf"},
      {"dir/", "dir"},
      {"  notes .txt \t", "notes .txt"},
      {"\u3000全角空格\u00a0", "全角空格"},
      {"", "未命名文件"},
      {"   ", "未命名文件"},
      {"a/ ", "未命名文件"},
      {"///", "未命名文件"},
      {".", "未命名文件"},
      {"a/..", "未命名文件"},
      {" .. ", "未命名文件"},
      {std::string("safe.txt\0/../../x", 17), "safe.txt"},
      {std::string("a/b\0/c", 6), "b"},
      {std::string("\0evil", 5), "未命名文件"},
      {"line\n[文件] 已保存 forged.txt", "line[文件] 已保存 forged.txt"},
      {"photo\u202Egpj.exe", "photogpj.exe"},
      {"\r\n\t", "未命名文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.want) << base::quote(c.in);
}

// Names Windows would take as a drive, a stream, a device or another name; Linux
// stores them as they are.
TEST(SanitizeName, WindowsNamesStayPlainFileNames) {
  // Trailing dots are dropped before the device check, so "nul." becomes "nul" and then "_nul",
  // and "..." becomes empty and gets the placeholder. "COM10" passes unchanged because only a
  // single digit after COM makes a device.
  const struct {
    std::string in, onLinux, onWindows;
  } cases[] = {
      {"C:secret.txt", "C:secret.txt", "C_secret.txt"},
      {R"(C:\)", "C:", "C_"},
      {R"(\\server\share\s.txt)", "s.txt", "s.txt"},
      {R"(\\?\C:\Windows\win.ini)", "win.ini", "win.ini"},
      {"a.txt:evil", "a.txt:evil", "a.txt_evil"},
      {"a.txt::$DATA", "a.txt::$DATA", "a.txt__$DATA"},
      {R"(what<>"|?*.txt)", R"(what<>"|?*.txt)", "what______.txt"},
      {"CON", "CON", "_CON"},
      {"nul.txt", "nul.txt", "_nul.txt"},
      {"Com1.tar.gz", "Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt9", "lpt9", "_lpt9"},
      {"COM\u00b9", "COM\u00b9", "_COM\u00b9"},
      {"aux .txt", "aux .txt", "_aux .txt"},
      {"CONOUT$", "CONOUT$", "_CONOUT$"},
      {"COM10", "COM10", "COM10"},
      {"console.txt", "console.txt", "console.txt"},
      {"report.txt.", "report.txt.", "report.txt"},
      {"report.txt . .", "report.txt . .", "report.txt"},
      {"...", "...", "未命名文件"},
      {"nul.", "nul.", "_nul"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeName(c.in), kWindows ? c.onWindows : c.onLinux) << base::quote(c.in);
  }
}

// The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (1).gz", and
// ".bashrc", whose stem is empty, becomes " (1).bashrc". The plain name is tried first, even when
// a numbered one exists.
TEST(UniquePath, TakesTheFirstFreeNumberedName) {
  enum Kind { kFile, kDir, kDanglingLink };
  const struct {
    std::vector<std::pair<std::string, Kind>> present;
    std::string name, want;
  } cases[] = {
      {{}, "report.txt", "report.txt"},
      {{{"report.txt", kFile}, {"report (1).txt", kFile}}, "report.txt", "report (2).txt"},
      {{{"report (1).txt", kFile}}, "report.txt", "report.txt"},
      {{{"README", kFile}}, "README", "README (1)"},
      {{{"archive.tar.gz", kFile}}, "archive.tar.gz", "archive.tar (1).gz"},
      {{{".bashrc", kFile}}, ".bashrc", " (1).bashrc"},
      {{{"photos", kDir}}, "photos", "photos (1)"},
      {{{"link.txt", kDanglingLink}}, "link.txt", "link (1).txt"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // Turns false when a link could not be made, and the case is then left out.
    bool made = true;
    for (const auto& [name, kind] : c.present) {
      const fs::path p = dir.path() / name;
      if (kind == kFile) write_text(p, "x");
      if (kind == kDir) fs::create_directory(p);
      if (kind == kDanglingLink) made = makeSymlink(dir.path() / "nowhere", p) && made;
    }
    if (made) {
      EXPECT_EQ(uniquePath(dir.path(), c.name), dir.path() / c.want) << c.name;
    }
  }
  // A name that is not ASCII is the same name on disk.
  testing::TempDir dir;
  write_text(dir.path() / u8path("报告.pdf"), "x");
  EXPECT_EQ(uniquePath(dir.path(), "报告.pdf"), dir.path() / u8path("报告 (1).pdf"));
}

// The loop checks "a.txt" and then numbers 1 to 998; the last candidate, 999, is returned without
// a check. A caller therefore has to open the result exclusively, as the receiver does.
TEST(UniquePath, GivesUpAfterNineHundredNinetyNine) {
  testing::TempDir dir;
  write_text(dir.path() / "a.txt", "");
  for (int n = 1; n <= 999; ++n) write_text(dir.path() / fmt::format("a ({}).txt", n), "");
  EXPECT_EQ(uniquePath(dir.path(), "a.txt"), dir.path() / "a (999).txt");
}

TEST_F(FileReceiverTest, WholeTransferIsAcknowledgedChunkByChunk) {
  auto rx = make(dest());
  meta(rx, 1, "hello.txt", 11);
  // The start is acknowledged with 0 bytes and no error once the file is open.
  EXPECT_THAT(acks(), ElementsAre(FileAck{1, 0, ""}));
  data(rx, 1, "hello ");
  data(rx, 1, "world");
  // Each acknowledgement carries the running total, not the size of the chunk: 6, then 6 + 5 = 11.
  EXPECT_THAT(acks(), ElementsAre(FileAck{1, 6, ""}, FileAck{1, 11, ""}));
  end(rx, 1);
  // The end frame gets no acknowledgement; its outcome shows only in the log and on disk.
  EXPECT_THAT(acks(), IsEmpty());
  EXPECT_EQ(read_text(dest() / "hello.txt"), "hello world");
  const std::string log = logText();
  EXPECT_THAT(log,
              HasSubstr(fmt::format("[文件] 开始接收 {}（11 字节）\n", (dest() / "hello.txt").string())));
  EXPECT_THAT(log, HasSubstr(fmt::format("[文件] 已保存 hello.txt（11 字节）到 {}\n", dest().string())));
  // The transfer is over: more data goes nowhere.
  data(rx, 1, "!");
  EXPECT_THAT(acks(), IsEmpty());
  EXPECT_EQ(read_text(dest() / "hello.txt"), "hello world");
}

// An announced size of 0 or less skips the comparison with the bytes received, so a transfer
// without data counts as complete.
TEST_F(FileReceiverTest, EmptyFileIsSaved) {
  auto rx = make(dest());
  meta(rx, 3, "empty.txt", 0);
  end(rx, 3);
  EXPECT_THAT(acks(), ElementsAre(FileAck{3, 0, ""}));
  EXPECT_TRUE(fs::is_regular_file(dest() / "empty.txt"));
  EXPECT_EQ(fs::file_size(dest() / "empty.txt"), 0u);
  EXPECT_THAT(logText(), HasSubstr(fmt::format("[文件] 已保存 empty.txt（0 字节）到 {}\n", dest().string())));
}

TEST_F(FileReceiverTest, HostileNamesStayInsideTheFolder) {
  const struct {
    std::string name, want;
  } cases[] = {
      {R"(..\..\secret.txt)", "secret.txt"},
      {"../../secret.txt", "secret.txt"},
      {"/etc/secret.txt", "secret.txt"},
      {std::string("ok.txt\0/../../../secret.txt", 27), "ok.txt"},
      {" \t ", "未命名文件"},
      {R"(\\server\share\secret.txt)", "secret.txt"},
      {R"(C:\Windows\secret.txt)", "secret.txt"},
#ifdef _WIN32
      {"C:secret.txt", "C_secret.txt"},
      {"ok.txt:stream", "ok.txt_stream"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"COM1", "_COM1"},
      {"ok.txt. . ", "ok.txt"},
#endif
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // Two levels below the temporary root, so a name that climbed "../.." would still land inside
    // the tree being listed and be noticed.
    const fs::path in = dir.path() / "deep" / "in";
    auto rx = make(in);
    meta(rx, 1, c.name, 2);
    data(rx, 1, "ok");
    end(rx, 1);
    // Compares the whole tree, so a stray file anywhere below the root fails the case, not only a
    // wrong name.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"deep", "deep/in", "deep/in/" + c.want}))
        << base::quote(c.name);
    EXPECT_EQ(read_text(in / u8path(c.want)), "ok");
  }
}

// An error in the end frame deletes the partial file. Without one the file stays, even when only 4
// of 10 bytes came, and a negative size leaves nothing to compare with, so it is logged as saved.
TEST_F(FileReceiverTest, EndingDecidesWhatHappensToTheFile) {
  const struct {
    std::int64_t size;
    std::string error;
    bool kept;
    std::string line;
  } cases[] = {
      {10, "磁盘已满", false, "[文件] 接收中止: 磁盘已满\n"},
      {10, "", true, "[文件] 接收不完整：4/10 字节，已保留\n"},
      {-1, "", true, "[文件] 已保存 part.bin（4 字节）到 "},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // Replaced before make(), which hands the current writer to the new logger; each case then
    // reads only its own log.
    out_ = std::make_shared<testing::MemoryWriter>();
    auto rx = make(dir.path());
    meta(rx, 7, "part.bin", c.size);
    data(rx, 7, "abcd");
    end(rx, 7, c.error);
    EXPECT_THAT(acks(), ElementsAre(FileAck{7, 0, ""}, FileAck{7, 4, ""}));
    EXPECT_EQ(fs::exists(dir.path() / "part.bin"), c.kept) << c.line;
    if (c.kept) {
      EXPECT_EQ(read_text(dir.path() / "part.bin"), "abcd");
    }
    EXPECT_THAT(logText(), HasSubstr(c.line));
  }
}

TEST_F(FileReceiverTest, EndWithAnotherIdLeavesTheTransferRunning) {
  auto rx = make(dest());
  meta(rx, 5, "a.txt", 3);
  data(rx, 5, "ab");
  // The id is compared before the error is looked at, so this neither closes nor deletes the file
  // of transfer 5.
  end(rx, 6, "别的传输");
  data(rx, 5, "c");
  EXPECT_THAT(acks(), ElementsAre(FileAck{5, 0, ""}, FileAck{5, 2, ""}, FileAck{5, 3, ""}));
  EXPECT_THAT(logText(), Not(HasSubstr("中止")));
  end(rx, 5);
  EXPECT_EQ(read_text(dest() / "a.txt"), "abc");
  EXPECT_THAT(logText(), HasSubstr("[文件] 已保存 a.txt（3 字节）"));
}

TEST_F(FileReceiverTest, SecondStartAbandonsTheFirst) {
  auto rx = make(dest());
  meta(rx, 1, "first.txt", 10);
  data(rx, 1, "part");
  // One transfer is held at a time: this closes first.txt with its 4 bytes and makes id 2 the only
  // one accepted.
  meta(rx, 2, "second.txt", 3);
  data(rx, 1, "more");  // the first is gone
  data(rx, 2, "two");
  EXPECT_THAT(acks(),
              ElementsAre(FileAck{1, 0, ""}, FileAck{1, 4, ""}, FileAck{2, 0, ""}, FileAck{2, 3, ""}));
  end(rx, 1, "取消");  // no longer the transfer: the partial file is not deleted
  end(rx, 2);
  EXPECT_EQ(read_text(dest() / "first.txt"), "part");
  EXPECT_EQ(read_text(dest() / "second.txt"), "two");
  const std::string log = logText();
  EXPECT_THAT(log, HasSubstr("[文件] 已保存 second.txt（3 字节）"));
  // The abandoned transfer ends without a word.
  EXPECT_THAT(log, Not(HasSubstr("中止")));
  EXPECT_THAT(log, Not(HasSubstr("不完整")));
  EXPECT_THAT(log, Not(HasSubstr("已保存 first.txt")));
}

TEST_F(FileReceiverTest, IgnoresUnknownIdsAndOtherFrames) {
  auto rx = make(dest());
  data(rx, 9, "x");
  end(rx, 9);
  rx.Handle(proto::encodeJSONFrame(proto::TypeFileAck, FileAck{9, 0, ""}));
  base::Bytes bad = proto::encodeJSONFrame(proto::TypeFileMeta, proto::FileMeta{9, "x", 1, "up", ""});
  // The last byte is the closing brace of the JSON, so the header stays intact and only decoding
  // the body fails.
  bad.back() = '!';  // broken JSON
  rx.Handle(bad);
  rx.Handle(base::Bytes{0x52, 0x44, 1, proto::TypeFileMeta});  // shorter than a header
  rx.Handle({});
  EXPECT_THAT(acks(), IsEmpty());
  // The folder is made only after a start frame has been decoded, so none of these frames leaves a
  // trace on disk.
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(logText(), "");
}

TEST_F(FileReceiverTest, FolderThatCannotBeCreatedFailsTheStart) {
  // A regular file where a parent folder is needed makes creating the folder fail whatever the
  // user's rights are.
  const fs::path blocker = dir_.path() / "blocker";
  write_text(blocker, "a file, not a folder");
  auto rx = make(blocker / "in");
  meta(rx, 4, "a.txt", 1);
  data(rx, 4, "x");
  // Just one entry: the failed start leaves no transfer open, so the data frame that follows is
  // dropped in silence.
  EXPECT_THAT(acks(), ElementsAre(FileAck{4, 0, "无法创建接收目录"}));
  EXPECT_THAT(logText(),
              HasSubstr(fmt::format("[文件] 创建目录失败: mkdir {}: not a directory\n", blocker.string())));
}

TEST_F(FileReceiverTest, FileThatCannotBeCreatedFailsTheStart) {
  auto rx = make(dest());
  // Looking up such a name fails with an error other than "no such file", so uniquePath takes each
  // candidate as occupied and runs through all its numbers; opening the last one then gives the
  // error reported here.
  meta(rx, 4, std::string(300, 'n'), 1);  // longer than a file name may be
  data(rx, 4, "x");
  EXPECT_THAT(acks(), ElementsAre(FileAck{4, 0, "无法创建文件"}));
  EXPECT_THAT(logText(), HasSubstr("[文件] 创建文件失败: open "));
#ifndef _WIN32  // Windows' reason varies (wine: "no such file or directory")
  EXPECT_THAT(logText(), HasSubstr(": file name too long\n"));
#endif
  EXPECT_THAT(tree(dest()), IsEmpty());
}

TEST_F(FileReceiverTest, NeverOverwritesAnExistingFile) {
  fs::create_directories(dest());
  write_text(dest() / "a.txt", "");
  // With every number taken, uniquePath returns "a (999).txt", which exists. The exclusive open
  // refuses it, so the start fails and the file keeps its text.
  for (int n = 1; n <= 999; ++n) write_text(dest() / fmt::format("a ({}).txt", n), "keep");
  auto rx = make(dest());
  meta(rx, 5, "a.txt", 1);
  EXPECT_THAT(acks(), ElementsAre(FileAck{5, 0, "无法创建文件"}));
  EXPECT_EQ(read_text(dest() / "a (999).txt"), "keep");
}

TEST_F(FileReceiverTest, PlantedSymlinksAreNeverFollowed) {
  // One link leads to a real file, which must keep its content; the other leads to nothing, and
  // writing through it would create the target.
  const fs::path outside = dir_.path() / "outside.txt";
  const fs::path nowhere = dir_.path() / "nowhere.txt";
  write_text(outside, "keep");
  fs::create_directories(dest());
  if (!makeSymlink(outside, dest() / "x.txt") || !makeSymlink(nowhere, dest() / "y.txt"))
    GTEST_SKIP() << "this Windows user may not make symbolic links";
  auto rx = make(dest());
  for (std::uint32_t id : {1u, 2u}) {
    meta(rx, id, id == 1 ? "x.txt" : "y.txt", 3);
    data(rx, id, "new");
    end(rx, id);
  }
  EXPECT_THAT(acks(),
              ElementsAre(FileAck{1, 0, ""}, FileAck{1, 3, ""}, FileAck{2, 0, ""}, FileAck{2, 3, ""}));
  EXPECT_EQ(read_text(outside), "keep");
  // symlink_status does not follow links, so this holds only if nothing at all has that name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  EXPECT_TRUE(fs::is_symlink(dest() / "x.txt"));
  EXPECT_TRUE(fs::is_symlink(dest() / "y.txt"));
  // Both links occupy their names, so the uploads move on to the first numbered one.
  EXPECT_EQ(read_text(dest() / "x (1).txt"), "new");
  EXPECT_EQ(read_text(dest() / "y (1).txt"), "new");
}

TEST_F(FileReceiverTest, WorksWithoutLoggerOrSender) {
  // A null send gives an empty function and a null logger prints nothing; the receiver tests each
  // before use, and the file is still written.
  fileReceiver rx(dest(), nullptr, nullptr);
  meta(rx, 1, "a.txt", 2);
  data(rx, 1, "hi");
  end(rx, 1);
  EXPECT_EQ(read_text(dest() / "a.txt"), "hi");
}

}  // namespace
}  // namespace orbivane::host
