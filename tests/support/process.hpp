// Runs a program to its end, with its output captured and a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orbivane::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the current environment; stdin is empty.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

// The program under test, as built next to the tests.
std::filesystem::path orbivane_binary();

}  // namespace orbivane::testing
