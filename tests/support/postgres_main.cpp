// Starts or stops the PostgreSQL cluster that a test run shares (CTest fixture).
#include "tests/support/postgres.hpp"

#include <cstdio>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "start" && std::string_view(argv[1]) != "stop")) {
    std::fprintf(stderr, "usage: %s start|stop DIR\n", argv[0]);
    return 2;
  }
  try {
    if (std::string_view(argv[1]) == "start") {
      orbivane::testing::start_postgres(argv[2]);
    } else {
      orbivane::testing::stop_postgres(argv[2]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
