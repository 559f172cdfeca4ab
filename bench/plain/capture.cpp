// Grabs of the primary monitor's whole picture (GDI on Windows, X11 on Linux), the same
// code on both: bench_plain_capture [grabs] (default 200) prints the median per grab.
#include "screen/capture.hpp"
#include "bench/plain/timing.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  int grabs = 200;
  if (argc > 1) {
    char* end = nullptr;
    const long n = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || n < 1 || n > 100'000) {
      std::fprintf(stderr, "usage: bench_plain_capture [grabs, 1 to 100000]\n");
      return 2;
    }
    grabs = static_cast<int>(n);
  }
  auto cap = orbivane::screen::New();
  if (!cap) {
    std::fprintf(stderr, "bench_plain_capture: %s\n", cap.error().text().c_str());
    return 1;
  }
  const auto size = (*cap)->Size();
  const std::string name =
      "capture: primary monitor " + std::to_string(size.width) + "x" + std::to_string(size.height);
  std::string failure;  // the first failed grab's error
  orbivane::bench::timeMedian(name.c_str(), grabs, [&] {
    if (auto px = (*cap)->Grab(); !px && failure.empty()) failure = px.error().text();
  });
  if (!failure.empty()) {
    std::fprintf(stderr, "bench_plain_capture: a grab failed: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}
