// The host's side of a file upload: the controller announces a file, sends it in
// chunks that are acknowledged one by one, and ends it; the file lands in the user's
// download folder under a name that cannot leave that folder.
#pragma once

#include "base/error.hpp"
#include "logging/log.hpp"
#include "proto/file.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orbivane::host {

// The last element of name with backslashes taken as separators, without control
// characters or bidi overrides (which could forge log lines or disguise the
// extension), trimmed; "未命名文件" when nothing usable is left. A NUL ends the name.
// On Windows also without drive, stream and wildcard characters (<>:"|?* become "_")
// and trailing dots or spaces, with "_" before a device name (CON, NUL, COM1…).
std::string sanitizeName(std::string_view name);

// folder/name, or folder/"stem (n).ext" for the first n in 1..999 whose name is free.
// A name is taken when anything, a dangling symbolic link included, has it. name must
// be a single element (what sanitizeName returns).
std::filesystem::path uniquePath(const std::filesystem::path& folder, std::string_view name);

// Used from the session's frame-handling thread; the lock guards the transfer in
// progress.
class fileReceiver {
 public:
  // send: passes one frame to the controller; its errors are ignored.
  using SendFn = std::function<base::Result<void>(std::span<const std::uint8_t>)>;

  // logger may be null (nothing is logged).
  fileReceiver(std::filesystem::path dest, std::shared_ptr<logging::Logger> logger, SendFn send);
  ~fileReceiver();
  fileReceiver(const fileReceiver&) = delete;
  fileReceiver& operator=(const fileReceiver&) = delete;

  // One TypeFileMeta, TypeFileData or TypeFileEnd frame; anything else is ignored.
  void Handle(std::span<const std::uint8_t> frame);

 private:
  struct recvFile;

  void start(const proto::FileMeta& meta);
  void write(std::uint32_t id, std::span<const std::uint8_t> data);
  void finish(const proto::FileMeta& meta);
  void acknowledge(std::uint32_t id, std::int64_t ack, std::string fail);
  void log(const std::string& line);

  const std::filesystem::path dest_;
  const std::shared_ptr<logging::Logger> logger_;
  const SendFn send_;
  std::mutex mu_;
  std::unique_ptr<recvFile> cur_;  // guarded by mu_
};

}  // namespace orbivane::host
