/*
 * Writes one time-stamped line per call to the log's stream, and formats a request's data into an
 * access line without writing it. The time is taken before the lock, so lines of competing threads
 * can stand slightly out of time order, but each stays whole.
 */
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

namespace {

std::string value(std::string_view v) {
  // An empty value is quoted too, so that a key is never followed by nothing.
  bool plain = !v.empty();
  for (const unsigned char c : v) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '=') plain = false;
  }
  if (plain) return std::string(v);
  std::string out = "\"";
  for (const unsigned char c : v) {
    // A blank or '=' only forces the quotes and is kept as it is between them.
    if (c < ' ' || c >= 0x7f || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string AccessLine(const Access& a) {
  constexpr std::size_t kMaxPath = 256;
  const double ms = std::chrono::duration<double, std::milli>(a.took).count();
  return fmt::format(
      "access method={} path={} status={} duration_ms={:.3f} remote={} bytes_in={} bytes_out={}",
      value(a.method.substr(0, 16)), value(a.path.substr(0, kMaxPath)), a.status, ms, value(a.remote),
      a.bytes_in, a.bytes_out);
}

}  // namespace orbivane::server
