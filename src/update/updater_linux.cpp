// The download task on Linux: a private folder made with mkdtemp beside the program
// (the final rename must stay on one file system), the download and its detached
// signature, and the replacement script started in a session of its own.
#include "update/update.hpp"

#include "api/http.hpp"
#include "base/context.hpp"
#include "base/detached.hpp"
#include "base/file.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace orbivane::update {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMaxAnswerBytes = 1'048'576;
// Well above the 64 bytes needed; the exact length is enforced by VerifyFileSignature.
constexpr std::size_t kMaxSignatureBytes = 4096;

const std::string kNoKey = "此版本未配置更新签名公钥，无法在线更新";
const std::string kBusy = "正在下载更新，请稍候";

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The common answer for every failure in check(); has_update = false also makes Apply stop.
UpdateInfo upToDate() { return UpdateInfo{false, std::string(kCurrent), "", ""}; }

// Removes the private folder on every way out, unless the script took it over.
struct FolderGuard {
  // An empty path means the guard no longer owns a folder.
  fs::path path;
  ~FolderGuard() {
    if (path.empty()) return;
    std::error_code ec;
    // Errors are dropped here rather than thrown out of a destructor.
    fs::remove_all(path, ec);
  }
};

base::Result<fs::path> makeDtemp(const fs::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the six X in place, so this buffer must be writable and holds the real name
  // afterwards. The folder is created with mode 0700.
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return base::fail(base::sys_error("mkdtemp", templ, errno));
  return fs::path(templ);
}

// Beside the program; the temporary folder only when it is on the same file system.
base::Result<fs::path> privateFolder(const fs::path& exe) {
  auto beside = makeDtemp(exe.parent_path(), ".orbivane-update-");
  if (beside) return beside;
  const fs::path tmp = base::temp_dir();
  struct stat a {
  }, b{};
  // Equal device numbers mean the same file system, where the script can move the new program by a
  // rename instead of a copy.
  if (::stat(exe.c_str(), &a) == 0 && ::stat(tmp.c_str(), &b) == 0 && a.st_dev == b.st_dev) {
    if (auto t = makeDtemp(tmp, "orbivane-update-")) return t;
  }
  // When the fallback fails as well, the caller gets the error from the program's own directory.
  return beside;
}

base::Result<fs::path> locateExe(const fs::path& exe) {
  if (exe.empty()) return base::fail("没有程序路径");
  std::error_code ec;
  // Resolves symbolic links, so the update replaces the real file and puts its folder beside that
  // file, not beside a link to it.
  fs::path real = fs::canonical(exe, ec);
  if (ec) return base::fail(base::errorf("{}: {}", exe.string(), ec.message()));
  if (!fs::is_regular_file(real, ec)) return base::fail(base::errorf("{} 不是普通文件", real.string()));
  return real;
}

// The script contains its own path in order to delete itself, so the file must exist under its
// final name before the text can be built: mkstemp, then plan.script, then UpdateScript.
base::Result<fs::path> writeScript(const fs::path& folder, ScriptPlan plan) {
  std::string templ = (folder / "apply-update-XXXXXX").string();
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) return base::fail(base::sys_error("mkstemp", templ, errno));
  plan.script = templ;
  const std::string text = UpdateScript(plan);
  std::string_view rest = text;
  int err = 0;
  // write may accept only part of the text, so the loop goes on with the remainder. An interrupted
  // call is repeated, and a result of 0 counts as EIO so that the loop cannot spin forever.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closes in every case but keeps the earlier write error if there was one.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return base::fail(base::sys_error("write", templ, err));
  return plan.script;
}


}  // namespace

// State shared between the Updater's callers and its download thread. setup and hooks are filled
// in by the constructor and only read afterwards; mu guards busy and task; cancelling root stops
// requests and silences toasts.
struct Updater::Impl {
  Setup setup;
  Hooks hooks;
  // Separate clients because the limits differ: a version check gives up after 8 seconds, while a
  // download may take 10 minutes.
  api::HTTPClient checker{api::HTTPOptions{.Timeout = 8s}};
  api::HTTPClient downloader{api::HTTPOptions{.Timeout = 10min}};
  base::Context root = base::Context::background().with_cancel();

  std::mutex mu;
  bool busy = false;  // a task runs, or has handed over to the script
  std::jthread task;

  void toast(std::string_view text) const {
    if (root.done() || !hooks.toast) return;
    hooks.toast(text);
  }

  UpdateInfo check() {
    auto req = api::NewHTTPRequest("GET", setup.server + "/api/v1/client/latest");
    if (!req) return upToDate();
    auto resp = checker.Do(root, *req, kMaxAnswerBytes);
    if (!resp || resp->Status != 200 || resp->Truncated || resp->BodyError) return upToDate();
    auto latest = DecodeLatest(resp->Body);
    if (!latest) return upToDate();
    // An empty url is passed on as it is; Apply is where it gets refused.
    return UpdateInfo{compareVersion(latest->version, kCurrent) > 0, latest->version, latest->url,
                      latest->notes};
  }

  // Each failure sends one toast and ends the task; true when the script took over.
  bool download(const UpdateInfo& info) {
    toast("正在下载 " + info.latest + "…");
    auto exe = locateExe(setup.exe);
    if (!exe) {
      toast("定位当前程序失败：" + exe.error().text());
      return false;
    }
    auto folder = privateFolder(*exe);
    if (!folder) {
      toast("下载失败：" + folder.error().text());
      return false;
    }
    // From here each early return deletes the folder with everything in it, so the failure
    // branches below need no cleanup of their own.
    FolderGuard guard{*folder};
    const fs::path target = *folder / "orbivane-new";

    auto req = api::NewHTTPRequest("GET", info.url);
    if (!req) {
      toast("下载失败：" + req.error().text());
      return false;
    }
    // Mode 0600 keeps the file non-executable until its signature has been checked.
    auto file =
        base::File::Open(target, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0600);
    if (!file) {
      toast("下载失败：" + file.error().text());
      return false;
    }
    std::uint64_t got = 0;
    bool tooLarge = false;
    std::optional<base::Error> writeError;
    const api::BodySink sink = [&](std::string_view chunk) {
      // Compares with the room left instead of adding first. got never exceeds the limit, so the
      // subtraction cannot wrap: with 536,870,000 of 536,870,912 bytes received, a chunk of 912
      // still fits and one of 913 stops the download.
      if (chunk.size() > kMaxDownloadBytes - got) {
        tooLarge = true;
        return false;
      }
      got += chunk.size();
      if (auto w = file->Write(chunk); !w) {
        writeError = w.error();
        return false;
      }
      return true;
    };
    auto resp = downloader.Do(root, *req, sink);
    // Closed before the file is verified. The result is kept because a close can report a write
    // that failed late.
    auto closed = file->Close();
    // After a cancellation the response says nothing useful, so the task ends before looking at
    // it.
    if (root.done()) return false;
    if (!resp) {
      toast("下载失败：" + resp.error().text());
      return false;
    }
    if (resp->Status != 200) {
      toast(fmt::format("下载失败：HTTP {}", resp->Status));
      return false;
    }
    if (tooLarge) {
      toast(fmt::format("下载文件过大（超过 {} MiB），已取消", kMaxDownloadBytes >> 20));
      return false;
    }
    if (writeError || resp->BodyError || resp->Truncated || !closed) {
      toast("下载中断，请稍后重试");
      return false;
    }
    // Catches a short answer, such as an error page sent with status 200; 524,287 bytes are
    // refused, 524,288 go on.
    if (got < kMinDownloadBytes) {
      toast(fmt::format("下载文件异常（大小 {} 字节），已取消", got));
      return false;
    }

    auto sigReq = api::NewHTTPRequest("GET", info.url + ".sig");
    if (!sigReq) {
      toast("下载失败：" + sigReq.error().text());
      return false;
    }
    auto sig = downloader.Do(root, *sigReq, kMaxSignatureBytes);
    if (root.done()) return false;
    if (!sig) {
      toast("下载失败：" + sig.error().text());
      return false;
    }
    // The order matters: the file is mapped and verified only once the signature has arrived
    // completely with status 200.
    if (sig->Status != 200 || sig->Truncated || sig->BodyError ||
        !VerifyFileSignature(target, sig->Body, setup.publisherKey)) {
      toast("更新文件校验失败，已丢弃");
      return false;
    }
    // The script requires "$exe" to be executable after the move, and mv keeps the mode set here.
    if (::chmod(target.c_str(), 0755) != 0) {
      toast("下载失败：" + base::sys_error("chmod", target.string(), errno).text());
      return false;
    }

    // The plan's script path is left empty because writeScript sets it. The pid is this process,
    // whose end the script waits for.
    auto script = writeScript(*folder, ScriptPlan{::getpid(), *exe, target, *folder, {}, setup.args});
    if (!script) {
      toast("写入更新脚本失败：" + script.error().text());
      return false;
    }
    if (auto r = base::StartDetachedScript(*script); !r) {
      toast("启动更新程序失败：" + r.error().text());
      return false;
    }
    // Must follow a successful start: earlier, a failed start would leave the folder behind;
    // without it, the guard would delete the download from under the running script.
    guard.path.clear();  // the script removes the folder once it is done
    toast("下载完成，正在重启以完成更新…");
    // wait_for returns true when root is cancelled. The Updater is then being destroyed, so quit
    // is not requested; the script is running either way, hence true.
    if (root.wait_for(600ms)) return true;
    if (hooks.quit) hooks.quit();
    return true;
  }
};

Updater::Updater(Setup setup, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  setup.server = trimSlashes(std::move(setup.server));
  impl_->setup = std::move(setup);
  impl_->hooks = std::move(hooks);
}

Updater::~Updater() {
  // Comes before the join so that a pending request or the 600 ms wait ends early.
  impl_->root.cancel();
  std::jthread task;
  {
    std::lock_guard lock(impl_->mu);
    // Moved out under the lock but joined outside it: a failed task takes mu to clear busy, and
    // joining while holding mu would deadlock.
    task = std::move(impl_->task);
  }
  if (!task.joinable()) return;
  // quit may end the program from the task itself; that thread cannot join itself.
  if (task.get_id() == std::this_thread::get_id()) {
    task.detach();
  } else {
    task.join();
  }
}

UpdateInfo Updater::Check() { return impl_->check(); }

base::Result<std::string> Updater::Apply() {
  // Without a key nothing could be verified, so nothing is downloaded.
  if (!ValidPublisherKey(impl_->setup.publisherKey)) return base::fail(kNoKey);
  {
    std::lock_guard lock(impl_->mu);
    // Refuses early, without a request to the server. The lock is then released, because check()
    // may take seconds.
    if (impl_->busy) return base::fail(kBusy);
  }
  const UpdateInfo info = impl_->check();
  if (!info.has_update) return base::fail("已是最新版本");
  if (info.url.empty()) return base::fail("服务端没有提供下载地址");
  std::jthread previous;
  {
    std::lock_guard lock(impl_->mu);
    // Tested again because another Apply may have started a task while check() ran without the
    // lock.
    if (impl_->busy) return base::fail(kBusy);
    impl_->busy = true;
    // previous is declared outside this block, so the old thread is joined on return, after mu has
    // been released.
    previous = std::move(impl_->task);  // ended: busy was false
    // The raw pointer stays valid for the task because ~Updater joins that thread before impl_ is
    // destroyed.
    Impl* impl = impl_.get();
    impl_->task = std::jthread([impl, info] {
      const bool handedOver = impl->download(info);
      if (handedOver) return;  // stays busy: the program is about to be replaced
      std::lock_guard lock(impl->mu);
      impl->busy = false;
    });
  }
  return "已开始下载 " + info.latest;
}

}  // namespace orbivane::update
