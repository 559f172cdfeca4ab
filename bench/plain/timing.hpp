// A small timer for the benchmarks that run on both platforms (the Windows build has
// no Google Benchmark): the median of repeated runs, printed one line per case.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace orbivane::bench {

// Runs fn `reps` times after one warm-up run; prints and returns the median in ms.
template <class Fn>
double timeMedian(const char* name, int reps, Fn&& fn) {
  fn();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(reps));
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(ms.begin(), ms.begin() + reps / 2, ms.end());
  const double median = ms[static_cast<std::size_t>(reps / 2)];
  std::printf("%-40s %9.3f ms\n", name, median);
  std::fflush(stdout);
  return median;
}

}  // namespace orbivane::bench
