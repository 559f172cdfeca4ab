// The whole update against the reference server (its -latest-file download, signed with
// its sign command) and a small responder for redirects and refusals.
#include "update/update.hpp"

#include "api/test_responder.hpp"
#include "base/file.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace orbivane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbivane::testing::eventually;
using orbivane::testing::read_text;
using orbivane::testing::TempDir;

// Collects the task's toasts.
class Toasts {
 public:
  // Both callbacks hold a pointer to this object, so a Toasts must outlive the Updater it is given
  // to; the tests declare it first for that reason. The lock is needed because toasts arrive from
  // the background download while the test thread reads.
  Hooks hooks() {
    return Hooks{[this](std::string_view t) {
                   std::lock_guard lock(mu_);
                   seen_.emplace_back(t);
                 },
                 [this] {
                   std::lock_guard lock(mu_);
                   quits_++;
                 }};
  }
  // Returns a copy made under the lock, so the caller can search it while further toasts come in.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits up to 60 s for the exact text and returns as soon as it has been seen. Each poll takes a
  // fresh copy through seen(), so the lock is not held between polls.
  bool has(const std::string& text) const {
    return eventually(
        [&] {
          auto s = seen();
          return std::find(s.begin(), s.end(), text) != s.end();
        },
        60s);
  }
  int quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  int quits_ = 0;
};

// The next version: a shell program that writes its arguments, one a line, to
// $ORBIVANE_UPDATE_ARGV_FILE; padded past the smallest accepted download.
std::string nextVersion(std::size_t size = 600'000) {
  // The script exits before the shell reaches the padding, and the padding is a comment line
  // anyway. A size shorter than the script itself would cut it off.
  std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$ORBIVANE_UPDATE_ARGV_FILE\"\nexit 0\n";
  text.resize(size, '#');
  return text;
}

// Bare file names, sorted because a directory iterator gives no fixed order; the tests compare the
// whole list, so a leftover file fails them.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A download on disk, signed by the server's sign command with the key in keys/.
struct Release {
  TempDir dir;
  fs::path file, keys;
  std::string publicKey;

  // Writes the content first, then signs it, then reads the public key that signing left in the
  // key folder. Each Release has its own temporary folder and so its own key, which the bad
  // signature test depends on.
  explicit Release(const std::string& content, const std::string& name = "orbivane-1.14.0") {
    file = dir.path() / name;
    keys = dir.path() / "keys";
    orbivane::testing::write_text(file, content);
    auto r = orbivane::testing::run_process(
        {orbivane::testing::orbivane_server_binary().string(), "sign", "-key", keys.string(), file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The trailing newlines of the key file are cut below, as the key is handed on as bare text.
    publicKey = read_text(keys / "update.pub");
    while (!publicKey.empty() && publicKey.back() == '\n') publicKey.pop_back();
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared so that requests to the local servers go straight to them.
  UpdaterTest() {
    api::testing::UnsetProxyVariables(env_);
    fs::create_directories(appDir_);
    orbivane::testing::write_text(exe_, "old program");
  }
  // The slash is added to an address that has none, so the tests run with a base address that ends
  // in one.
  update::Setup setup(const std::string& server, const std::string& key) const {
    return update::Setup{server + "/", exe_, {"--flag"}, key};
  }
  // Nothing but the program is left beside it, and it is unchanged.
  void expectUntouched() const {
    EXPECT_EQ(read_text(exe_), "old program");
    EXPECT_EQ(entries(appDir_), std::vector<fs::path>{"orbivane"});
  }

  // Members are initialised in this order: appDir_ is built from tmp_ and exe_ from appDir_, so
  // they can't be rearranged. env_ comes first and is therefore restored last.
  orbivane::testing::ScopedEnv env_;
  TempDir tmp_;
  fs::path appDir_ = tmp_.path() / "app";
  fs::path exe_ = appDir_ / "orbivane";
};

TEST_F(UpdaterTest, CheckFailuresAndEqualVersionsReadAsUpToDate) {
  orbivane::testing::ServerProcess none;  // no -latest-version: 404
  orbivane::testing::ServerProcess same({"-latest-version", "1.13.0", "-latest-url", "http://127.0.0.1:1/x"});
  orbivane::testing::ServerProcess newer({"-latest-version", "1.14.0", "-latest-notes", "修复"});
  api::testing::Responder notJson([](const auto&) { return api::testing::Answer(200, "<html>"); });
  const UpdateInfo upToDate{false, "1.13.0", "", ""};

  Toasts t;
  EXPECT_EQ(Updater(setup(none.base_url(), ""), t.hooks()).Check(), upToDate);
  EXPECT_EQ(Updater(setup(notJson.url(), ""), t.hooks()).Check(), upToDate);
  // Nothing is expected to listen on port 1, so this is the case of a refused connection.
  EXPECT_EQ(Updater(setup("http://127.0.0.1:1", ""), t.hooks()).Check(), upToDate);
  // An equal version is no update, yet the server's address is still passed on in the answer.
  EXPECT_EQ(Updater(setup(same.base_url(), ""), t.hooks()).Check(),
            (UpdateInfo{false, "1.13.0", "http://127.0.0.1:1/x", ""}));
  EXPECT_EQ(Updater(setup(newer.base_url(), ""), t.hooks()).Check(),
            (UpdateInfo{true, "1.14.0", "", "修复"}));

  // A real public key is given so that the refusals below come from the version and the absent
  // address, not from the key.
  Release release(nextVersion());
  EXPECT_EQ(Updater(setup(same.base_url(), release.publicKey), t.hooks()).Apply().error().text(),
            "已是最新版本");
  EXPECT_EQ(Updater(setup(newer.base_url(), release.publicKey), t.hooks()).Apply().error().text(),
            "服务端没有提供下载地址");
  // Refusals are returned to the caller of Apply and are not shown as toasts as well.
  EXPECT_TRUE(t.seen().empty());
  expectUntouched();
}

TEST_F(UpdaterTest, WithoutAKeyNothingIsDownloaded) {
  // This download would be large enough to be accepted, so an empty request list shows that the
  // key was checked before fetching.
  api::testing::Responder download([](const auto&) { return api::testing::Answer(200, nextVersion()); });
  orbivane::testing::ServerProcess server(
      {"-latest-version", "1.14.0", "-latest-url", download.url() + "/o"});
  Toasts t;
  // Text that is no usable key gets the same refusal as no key at all.
  for (const std::string key : {"", "AAAA"}) {
    auto r = Updater(setup(server.base_url(), key), t.hooks()).Apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "此版本未配置更新签名公钥，无法在线更新");
  }
  EXPECT_TRUE(download.requests().empty());
  expectUntouched();
}

TEST_F(UpdaterTest, ABadSignatureDiscardsTheDownload) {
  Release release(nextVersion());
  // Both releases have the same content, so the key is the one thing that can make the check fail.
  Release other(nextVersion());  // signed with another key
  orbivane::testing::ServerProcess server(
      {"-latest-version", "1.14.0", "-latest-file", release.file.string()});
  Toasts t;
  {
    // The Updater lives in an inner block, so it is gone before the toasts are counted and the
    // folder is listed.
    Updater u(setup(server.base_url(), other.publicKey), t.hooks());
    auto r = u.Apply();
    // Success here means that the download has begun; the verdict on the signature comes later, as
    // a toast.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "已开始下载 1.14.0");
    EXPECT_TRUE(t.has("更新文件校验失败，已丢弃"));
  }
  EXPECT_THAT(t.seen(), ::testing::ElementsAre("正在下载 1.14.0…", "更新文件校验失败，已丢弃"));
  EXPECT_EQ(t.quits(), 0);
  expectUntouched();
}

TEST_F(UpdaterTest, DownloadFailuresEachGiveTheirToast) {
  // One byte under 512 KiB (524,288), so the size check refuses it although its signature is good.
  Release small(nextVersion(524'287));
  orbivane::testing::ServerProcess smallServer(
      {"-latest-version", "1.14.0", "-latest-file", small.file.string()});
  api::testing::Responder refusing([](const auto&) { return api::testing::Answer(403, "no"); });
  orbivane::testing::ServerProcess refusedServer(
      {"-latest-version", "1.14.0", "-latest-url", refusing.url() + "/orbivane"});
  const struct {
    std::string server, key, toast;
  } cases[] = {
      {smallServer.base_url(), small.publicKey, "下载文件异常（大小 524287 字节），已取消"},
      {refusedServer.base_url(), small.publicKey, "下载失败：HTTP 403"},
  };
  // Each case has its own Toasts, so the count of two below is the start message and this failure.
  for (const auto& c : cases) {
    Toasts t;
    {
      Updater u(setup(c.server, c.key), t.hooks());
      ASSERT_TRUE(u.Apply());
      EXPECT_TRUE(t.has(c.toast)) << c.toast;
    }
    EXPECT_EQ(t.seen().size(), 2u) << c.toast;
    expectUntouched();
  }
}

TEST_F(UpdaterTest, AMissingProgramIsReported) {
  Release release(nextVersion());
  orbivane::testing::ServerProcess server(
      {"-latest-version", "1.14.0", "-latest-file", release.file.string()});
  Toasts t;
  update::Setup s = setup(server.base_url(), release.publicKey);
  // The folder exists but the program in it doesn't. Apply still succeeds, and the failure arrives
  // as the second toast.
  s.exe = appDir_ / "gone";
  {
    Updater u(s, t.hooks());
    ASSERT_TRUE(u.Apply());
    // The wait is for the count, because only the beginning of the failure text is known in
    // advance.
    EXPECT_TRUE(eventually([&] { return t.seen().size() == 2; }, 60s));
  }
  EXPECT_THAT(t.seen().back(), ::testing::StartsWith("定位当前程序失败："));
}

TEST_F(UpdaterTest, OneDownloadAtATime) {
  api::testing::Responder hanging([](const auto&) { return api::testing::Reply{"", true}; });
  orbivane::testing::ServerProcess server({"-latest-version", "1.14.0", "-latest-url", hanging.url() + "/o"});
  Release release(nextVersion());
  Toasts t;
  {
    Updater u(setup(server.base_url(), release.publicKey), t.hooks());
    ASSERT_TRUE(u.Apply());
    // The second Apply must come when the first download is certainly under way; without this wait
    // the request count at the end could be taken too early.
    ASSERT_TRUE(hanging.await_requests(1));
    auto second = u.Apply();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "正在下载更新，请稍候");
    // Leaving cancels the held download.
  }
  EXPECT_EQ(hanging.requests().size(), 1u);
  // A download cancelled by leaving ends silently: no failure toast follows the first message.
  EXPECT_THAT(t.seen(), ::testing::ElementsAre("正在下载 1.14.0…"));
  expectUntouched();
}

// The real thing: a running program updates itself, from a folder whose name needs
// quoting, directly and through a redirect; the new program is started with the
// original arguments.
TEST_F(UpdaterTest, AGoodSignatureReplacesAndRestartsTheProgram) {
  const std::string content = nextVersion();
  Release release(content);
  orbivane::testing::ServerProcess server(
      {"-latest-version", "1.14.0", "-latest-file", release.file.string()});
  const std::string direct = server.base_url() + "/download/orbivane-1.14.0";
  // The updater asks for the file and for its signature, so the redirect carries the suffix over:
  // /get/orbivane.sig leads to /download/orbivane-1.14.0.sig.
  api::testing::Responder redirect([&](const api::testing::SeenRequest& req) {
    return api::testing::Answer(
        302, "", "Location: " + direct + (req.Target.ends_with(".sig") ? ".sig" : "") + "\r\n");
  });
  orbivane::testing::ServerProcess redirected(
      {"-latest-version", "1.14.0", "-latest-url", redirect.url() + "/get/orbivane"});

  for (const auto* base : {&server, &redirected}) {
    TempDir dir;
    const fs::path folder = dir.path() / "it's my app";
    fs::create_directories(folder);
    const fs::path exe = folder / "orbivane";
    // A copy is run, because the update overwrites the program that is running.
    fs::copy_file(ORBIVANE_UPDATE_FIXTURE, exe);
    const fs::path argvFile = dir.path() / "argv.txt";
    // The first two tell the program its server and key; the rest are hard to pass through a
    // shell: a space, a quote and an empty argument.
    const std::vector<std::string> args = {base->base_url(), release.publicKey, "two words", "it's", ""};
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());

    // The new version inherits this variable through the restart and writes its arguments to the
    // file named there.
    orbivane::testing::ChildProcess program(argv, {{"ORBIVANE_UPDATE_ARGV_FILE", argvFile.string()}});
    ASSERT_TRUE(program.wait_for_output("quit\n", 60s)) << program.output();
    EXPECT_EQ(program.wait(), 0);
    EXPECT_THAT(program.output(), ::testing::HasSubstr("apply: 已开始下载 1.14.0\ntoast: 正在下载 1.14.0…\n"
                                                       "toast: 下载完成，正在重启以完成更新…\n"));

    std::string want;
    // One line for each argument, so the empty last one must appear as an empty line; losing it in
    // the restart would fail the comparison.
    for (const auto& a : args) want += a + "\n";
    // The old program has already exited here, and the replacement starts on its own afterwards,
    // hence the polling. Once the arguments are there, the new file must be in place and can be
    // compared.
    EXPECT_TRUE(eventually([&] { return read_text(argvFile) == want; }, 60s)) << read_text(argvFile);
    EXPECT_EQ(read_text(exe), content);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask leaves the permission bits alone: the downloaded file must have become executable.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The script removes itself and the private folder.
    EXPECT_TRUE(eventually([&] { return entries(folder) == std::vector<fs::path>{"orbivane"}; }, 60s));
  }
  // Only the second round goes through the redirect: one request for the file and one for its
  // signature.
  EXPECT_EQ(redirect.requests().size(), 2u);
}

// The script alone: a download that cannot be moved leaves the old program, which is
// started again, and says why in update.log.
TEST(UpdateScript, AFailedReplacementKeepsTheOldProgram) {
  TempDir dir;
  const fs::path folder = dir.path() / "a 'b' c";
  fs::create_directories(folder);
  // The program lies outside the folder, so the folder's final listing shows just what the script
  // leaves behind.
  const fs::path exe = dir.path() / "prog";
  const fs::path out = dir.path() / "argv.txt";
  orbivane::testing::write_text(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + out.string() + "'\n");
  // The script starts this file again, which needs the execute permission.
  fs::permissions(exe, fs::perms::owner_all);
  const fs::path script = folder / "apply";
  // No process has the largest pid, so the script does not wait.
  ScriptPlan plan{2147483647, exe, folder / "missing-download", folder, script, {"x y", "'", "$HOME", "\\"}};
  orbivane::testing::write_text(script, UpdateScript(plan));
  auto r = orbivane::testing::run_process({"/bin/sh", script.string()}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The arguments must arrive literally: $HOME unexpanded and the backslash single. The program is
  // polled for, as it may still be writing when the script has ended.
  EXPECT_TRUE(eventually([&] { return read_text(out) == "x y\n'\n$HOME\n\\\n"; }, 30s)) << read_text(out);
  EXPECT_THAT(read_text(exe), ::testing::StartsWith("#!/bin/sh"));
  EXPECT_THAT(read_text(folder / "update.log"), ::testing::HasSubstr("替换程序失败，保留旧程序"));
  // The script has deleted itself, but the log stays because the replacement failed.
  EXPECT_EQ(entries(folder), std::vector<fs::path>{"update.log"});
}

TEST(UpdateScript, QuotingSurvivesTheShell) {
  // printf adds no newline, so the output must equal the text byte for byte. Had the shell
  // expanded anything, $(echo x) would come out as x.
  for (std::string_view text : {"", "plain", "two words", "it's", "''", "a\nb", "$(echo x) `y` \"z\" \\ *"}) {
    auto r = orbivane::testing::run_process({"/bin/sh", "-c", "printf '%s' " + ShellQuote(text)});
    EXPECT_EQ(r.out, text) << text;
  }
}

}  // namespace
}  // namespace orbivane::update
