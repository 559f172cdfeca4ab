#include "app/entry.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return orbivane::app::Main(args, orbivane::app::Process::Real());
}
