// A log line, from the logger to the file on disk (no console copy).
#include "logging/log.hpp"
#include "tests/support/env.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_LogLine(benchmark::State& state) {
  orbivane::testing::TempDir dir;
  auto log = orbivane::logging::Open(dir.path().string(), "orbivane", nullptr);
  orbivane::logging::Logger logger(log.value().writer, "[会话] ");
  for (auto _ : state) logger.Printf("[会话] 统计 帧 {} 字节 {} 路径 {}", 1234, 567890, "relay");
}
BENCHMARK(BM_LogLine);

}  // namespace
