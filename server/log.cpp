#include "server/log.hpp"

#include <chrono>
#include <ctime>

namespace orbivane::server {

void Log::Line(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::lock_guard lock(mu_);
  fmt::print(out_, "{}.{:03}Z {}\n", stamp, ms, text);
  std::fflush(out_);
}

}  // namespace orbivane::server
