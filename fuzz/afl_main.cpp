// Entry for AFL++ runs: one input from the file named on the command line (or from
// standard input), handed to the target once; AFL++'s fork server does the rest.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) return 1;
  std::vector<std::uint8_t> data;
  std::uint8_t buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0 && data.size() < (1u << 20))
    data.insert(data.end(), buf, buf + n);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}
