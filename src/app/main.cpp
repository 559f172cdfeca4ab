#include "app/entry.hpp"

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/win32.hpp"

// The arguments as UTF-8 from the wide command line (argv is in the ANSI code page).
static std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return args;
  for (int i = 1; i < n; ++i) {
    args.push_back(orbivane::base::win32::narrow(wide[i]));
  }
  ::LocalFree(wide);
  return args;
}
#else
static std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  return orbivane::app::Main(args, orbivane::app::Process::Real());
}
