#include "server/app.hpp"
#include "server/signing.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Signing a client download needs no server: it stays apart from serving.
  if (!args.empty() && args[0] == "sign") return orbivane::server::SignMain(args);
  return orbivane::server::ServerMain(args);
}
