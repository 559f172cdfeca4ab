// A program that updates itself, for the tests: orbivane_update_fixture SERVER KEY [ARGS...]
// runs Apply with its own path and all its arguments, prints every toast as
// "toast: TEXT" and Apply's outcome, and ends once asked to quit (exit 0), or after
// 60 s without that (exit 3).
#include "base/context.hpp"
#include "update/update.hpp"

#include <fmt/core.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  namespace update = orbivane::update;
  if (argc < 3) {
    fmt::print(stderr, "usage: {} SERVER KEY [ARGS...]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto quit = orbivane::base::Context::background().with_cancel();
  update::Updater updater(
      update::Setup{args[0], std::filesystem::read_symlink("/proc/self/exe"), args, args[1]},
      update::Hooks{[](std::string_view text) {
                      fmt::print("toast: {}\n", text);
                      std::fflush(stdout);
                    },
                    [quit] { quit.cancel(); }});
  auto r = updater.Apply();
  fmt::print("{}: {}\n", r ? "apply" : "error", r ? *r : r.error().text());
  std::fflush(stdout);
  if (!r) return 1;
  if (!quit.wait_for(std::chrono::seconds(60))) return 3;
  fmt::print("quit\n");
  std::fflush(stdout);
  return 0;
}
