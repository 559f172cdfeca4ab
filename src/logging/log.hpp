// The program's log: one writer that keeps a file per day in the log folder, starts a
// fresh file past 8 MiB, keeps seven older files of the day, and copies every line to
// the console; and the prefixed, time-stamped loggers that write to it.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/io.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orbivane::logging {

namespace fs = std::filesystem;

inline constexpr std::int64_t kMaxFileSize = 8 * 1024 * 1024;  // a write may reach it, not pass it
inline constexpr int kKeptFiles = 7;                           // name.1 (newest) .. name.7

// Safe from many threads; every Write reaches the file before it returns.
class rotatingWriter final : public base::Writer, public base::Closer {
 public:
  // console may be null (no copy).
  rotatingWriter(fs::path dir, std::string name, std::shared_ptr<base::Writer> console,
                 base::Clock& clock = base::system_clock());

  // Opens today's file; used once by Open.
  base::Result<void> OpenToday();

  // A failed rotation never reaches the caller: the console gets one
  // "[日志落盘失败] ..." line instead of the line, and the next write tries again.
  base::Result<std::size_t> Write(std::string_view p) override;
  // Only the first call has an effect; later writes fail with the closed error.
  base::Result<void> Close() override;

  // The file for a day stamp: dir/name-YYYYMMDD.log
  fs::path PathFor(const std::string& stamp) const;

 private:
  std::string today() const;
  base::Result<void> rotateIfNeeded(std::size_t n);
  base::Result<void> open(const std::string& stamp);
  void shift(const fs::path& path);
  void prune(const fs::path& path);

  std::mutex mu_;
  const fs::path dir_;
  const std::string name_;
  base::Clock& clock_;
  std::string day_;
  base::File file_;
  std::int64_t size_ = 0;
  std::shared_ptr<base::Writer> stdout_;
  bool closed_ = false;
};

struct OpenedLog {
  std::shared_ptr<base::Writer> writer;
  std::shared_ptr<base::Closer> closer;
};

// With an empty or blank dir: the console itself (or a writer that drops everything
// when there is no console) and a closer that does nothing. Otherwise creates dir
// (0700) and opens today's file.
base::Result<OpenedLog> Open(std::string_view dir, std::string_view name,
                             std::shared_ptr<base::Writer> console, base::Clock& clock = base::system_clock());

// $XDG_STATE_HOME/Orbivane/logs (~/.local/state/Orbivane/logs), else the temporary
// folder's Orbivane/logs.
fs::path DefaultDir();

// Writes "prefix 2026/12/17 09:30:31 message\n" as one write; safe from many threads.
class Logger {
 public:
  Logger(std::shared_ptr<base::Writer> out, std::string prefix, base::Clock& clock = base::system_clock());

  void Print(std::string_view message);
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    Print(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Writer> out_;
  std::string prefix_;
  base::Clock& clock_;
};

// Local date and time of t in the given strftime pattern.
std::string FormatLocal(base::WallTime t, const char* pattern);

}  // namespace orbivane::logging
