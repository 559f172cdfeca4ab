// Self-update: asks the server for the latest client, downloads it into a private
// folder beside the program, checks its detached Ed25519 signature against the
// publisher key and hands over to a /bin/sh script that waits for this process to
// end, replaces the program and starts it again with its original arguments.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "buildinfo/buildinfo.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::update {

// The running client's version, which the server's answer is compared with.
inline constexpr std::string_view kCurrent = buildinfo::Version;

// What the page gets from CheckUpdate.
struct UpdateInfo {
  bool has_update = false;
  std::string latest, url, notes;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};
constexpr auto json_fields(std::type_identity<UpdateInfo>) {
  using namespace base::json;
  return std::tuple{field("has_update", &UpdateInfo::has_update), field("latest", &UpdateInfo::latest),
                    field("url", &UpdateInfo::url), field("notes", &UpdateInfo::notes)};
}

// The server's answer at /api/v1/client/latest.
struct Latest {
  std::string version, url, notes;
  friend bool operator==(const Latest&, const Latest&) = default;
};
constexpr auto json_fields(std::type_identity<Latest>) {
  using namespace base::json;
  return std::tuple{field("version", &Latest::version), field("url", &Latest::url),
                    field("notes", &Latest::notes)};
}
// Fails when body is not a JSON object of that shape.
base::Result<Latest> DecodeLatest(std::string_view body);

// "v1.13.0-beta" → {1, 13, 0}: blanks and one leading "v" dropped, at most three parts
// split at ".", each the value of its leading digits (0 without any). A value too
// large for 64 bits stays at the largest one.
std::array<std::uint64_t, 3> splitVer(std::string_view text);
// −1, 0 or 1 by the first component that differs.
int compareVersion(std::string_view a, std::string_view b);

// The largest download accepted, and the smallest that can be a real program.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kMinDownloadBytes = 524'288;

struct Hooks {
  std::function<void(std::string_view text)> toast;  // the page's "toast" event
  std::function<void()> quit;                        // ask the desktop shell to quit
};

struct Setup {
  std::string server;             // the configuration's server address
  std::filesystem::path exe;      // the running program
  std::vector<std::string> args;  // its original arguments (it is restarted with them)
  std::string publisherKey;       // Base64 of the raw Ed25519 public key; empty = updates refused
};

// Check may run on any thread at any time; Apply starts at most one download task at a
// time, on a thread of its own, which sends the toasts and, at the end, asks for quit
// (both hooks are called from that thread, with no lock of ours held).
class Updater {
 public:
  Updater(Setup setup, Hooks hooks);
  // Cancels a running download task (no toast after that) and waits for it to end.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Never fails: a failure reads as an up-to-date client.
  UpdateInfo Check();
  // "已开始下载 " + latest once the task runs; errors "已是最新版本",
  // "服务端没有提供下载地址", "正在下载更新，请稍候" (a task runs already) and
  // "此版本未配置更新签名公钥，无法在线更新" (no or no valid publisher key).
  base::Result<std::string> Apply();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The key this build carries: the CMake cache value ORBIVANE_UPDATE_KEY (default empty).
std::string_view BuiltInPublisherKey();

// ---- pieces of the download task, for its tests ---------------------------------

// Checks a detached Ed25519 signature (64 raw bytes) of the file's whole content.
base::Result<void> VerifyFileSignature(const std::filesystem::path& file, std::string_view signature,
                                       std::string_view publisherKey);
// A valid key: Base64 of exactly 32 bytes.
bool ValidPublisherKey(std::string_view publisherKey);

// text in single quotes for /bin/sh.
std::string ShellQuote(std::string_view text);

struct ScriptPlan {
  long pid = 0;                    // the process to wait for
  std::filesystem::path exe;       // replaced and started again
  std::filesystem::path download;  // the verified new program
  std::filesystem::path folder;    // the private folder (holds download and script)
  std::filesystem::path script;    // the script itself
  std::vector<std::string> args;   // the program's arguments
};
// The script's text: waits (60 s at most) for pid to end, moves download over exe,
// checks the result (a failure leaves the old program and is written to update.log
// in the folder), starts exe with args and removes itself and, on success, the folder.
std::string UpdateScript(const ScriptPlan& plan);

}  // namespace orbivane::update
