// Stands in for the program in the uninstall tests.
//   probe wait                              prints "ready", then waits to be ended
//   probe run INFODIR keep|drop INSTALLDIR [+EXTRAFILE | DATADIR]...
//                                           uninstalls itself, prints "· " + each step
//                                           and "error: " + the error, exits 0
#include "uninstall/detail.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "wait") {
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (args.size() < 4 || args[0] != "run") {
    std::fputs("usage: probe wait | probe run INFODIR keep|drop INSTALLDIR [+FILE|DIR]...\n", stderr);
    return 2;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> extra, data;
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i].starts_with("+")) {
      extra.emplace_back(args[i].substr(1));
    } else {
      data.emplace_back(args[i]);
    }
  }
  const auto out =
      orbivane::uninstall::detail::RunWith(self, extra, data, args[3], args[2] == "keep", args[1]);
  for (const auto& step : out.steps) std::printf("· %s\n", step.c_str());
  if (out.error) std::printf("error: %s\n", out.error->text().c_str());
  return 0;
}
