// A small coverage-guided fuzzing driver for LLVMFuzzerTestOneInput targets built with
// g++: it replays the corpus folder, then mutates inputs that reached new code for
// ORBIVANE_FUZZ_SECONDS seconds (default 10). A crashing or hanging input is written to
// fuzz-crash-<target>-<n> in ORBIVANE_FUZZ_ARTIFACTS (default: the current folder).
//
//   fuzz_NAME [CORPUS_DIR | FILE...]
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// The size must match the definition in fuzz/coverage.cpp, because Runner clears and scans the map
// by sizeof.
extern "C" std::uint8_t orbivane_coverage_map[1 << 16];

// Refuse single allocations beyond 256 MiB: a length field must never drive one.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256:detect_leaks=1"; }

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
// Limit for a single input, not for the whole run.
constexpr unsigned kHangSeconds = 20;

// Borrowed from Runner::run and set only while the target runs, so the handlers know which input
// to save.
const Bytes* g_current = nullptr;
std::string g_name;

// Does nothing between inputs. The process id in the name keeps parallel runs from overwriting
// each other's files.
void saveCurrent(const char* why) {
  if (g_current == nullptr) return;
  const char* dir = std::getenv("ORBIVANE_FUZZ_ARTIFACTS");
  const fs::path path =
      fs::path(dir && *dir ? dir : ".") / ("fuzz-crash-" + g_name + "-" + std::to_string(getpid()));
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "\nfuzz %s: %s; input (%zu bytes) saved to %s\n", g_name.c_str(), why,
               g_current->size(), path.c_str());
}

// The sanitizer runtime calls this while it is ending the process, so there is no exit here.
void onDeath() { saveCurrent("crash"); }

// A failed check of the target itself (std::abort) is no sanitizer death: keep the
// input as well, then end as the abort would have.
void onAbort(int) {
  saveCurrent("aborted");
  // With the default action back, the second signal ends the process as an abort; otherwise it
  // would come back to this handler.
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

void onAlarm(int) {
  saveCurrent("input ran too long");
  // Skips destructors and exit handlers, since the target was interrupted in the middle of its
  // work.
  _exit(3);
}

std::size_t coverageCount() {
  return static_cast<std::size_t>(std::count_if(std::begin(orbivane_coverage_map),
                                                std::end(orbivane_coverage_map),
                                                [](std::uint8_t b) { return b != 0; }));
}

// Runs inputs one at a time and remembers every map entry hit so far. The global map holds the
// hits of the latest run, seen_ those of all runs.
class Runner {
 public:
  // Runs one input; true when it reached an edge not seen before.
  bool run(const Bytes& input) {
    // Without this, hits left from the previous input would be counted for this one.
    std::memset(orbivane_coverage_map, 0, sizeof orbivane_coverage_map);
    g_current = &input;
    alarm(kHangSeconds);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    // Cancels the timer, so that it cannot fire between inputs or during the next one.
    alarm(0);
    g_current = nullptr;
    ++runs;
    bool fresh = false;
    // Scans the whole map even after a new entry is found; stopping early would leave the others
    // to look new for a later input.
    for (std::size_t i = 0; i < sizeof orbivane_coverage_map; ++i) {
      if (orbivane_coverage_map[i] && !seen_[i]) {
        seen_[i] = 1;
        fresh = true;
      }
    }
    return fresh;
  }
  // Counts map entries, so edges that hash to the same entry count once.
  std::size_t edges() const { return static_cast<std::size_t>(std::count(seen_.begin(), seen_.end(), 1)); }
  std::uint64_t runs = 0;

 private:
  std::vector<std::uint8_t> seen_ = std::vector<std::uint8_t>(sizeof orbivane_coverage_map);
};

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty input, not an error.
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > kMaxInput) data.resize(kMaxInput);
  return data;
}

// Changes b in place with one to four random steps. Steps that index into b skip an empty one, and
// the size limit is enforced once, at the end.
void mutate(Bytes& b, const std::vector<Bytes>& pool, std::mt19937_64& rng) {
  // Gives 0 to n - 1, and 0 for n = 0, which avoids a division by zero but is no valid index.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  static constexpr std::uint8_t kInteresting[] = {0,   1,   0x7F, 0x80, 0xFF, '"', '{', '}',
                                                  '[', ']', ':',  ',',  '\\', '=', '-'};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // random byte
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:  // interesting byte
        if (!b.empty()) b[pick(b.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 3:  // insert bytes
        if (b.size() < kMaxInput) {
          const std::size_t n = 1 + pick(8);
          // Inserts n copies of one byte; the + 1 in the position allows appending at the end.
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), n,
                   kInteresting[pick(sizeof kInteresting)]);
        }
        break;
      case 4:  // delete a range
        if (!b.empty()) {
          const std::size_t at = pick(b.size());
          // Never reaches past the end: with 10 bytes and at = 7, n is 1 to 3.
          const std::size_t n = 1 + pick(std::min<std::size_t>(16, b.size() - at));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5:  // duplicate a range
        if (!b.empty() && b.size() < kMaxInput) {
          const std::size_t at = pick(b.size());
          const std::size_t n = 1 + pick(std::min<std::size_t>(32, b.size() - at));
          // A copy is needed because a vector must not insert a range of its own elements into
          // itself.
          Bytes part(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), part.begin(), part.end());
        }
        break;
      case 6:  // splice with another input
        if (!pool.empty()) {
          const Bytes& other = pool[pick(pool.size())];
          if (!other.empty()) {
            const std::size_t from = pick(other.size());
            const std::size_t n = 1 + pick(other.size() - from);
            const std::size_t at = pick(b.size() + 1);
            // Keeps the first at bytes of b and puts the slice of the other input behind them; at
            // = b.size() only appends.
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
            b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + n));
          }
        }
        break;
      case 7:  // little-endian and big-endian integers at a random place
        if (b.size() >= 4) {
          // The last possible start leaves exactly four bytes to overwrite.
          const std::size_t at = pick(b.size() - 3);
          // Half the time a run of one bits, from 1 up to 0xFFFFFFFF, otherwise a small number
          // below 1024; both are typical for length fields.
          const std::uint32_t v =
              (rng() & 1) ? 0xFFFFFFFFu >> pick(32) : static_cast<std::uint32_t>(pick(1024));
          const bool big = rng() & 1;
          // The value 258 is written as 02 01 00 00, or as 00 00 01 02 when big.
          for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * (big ? 3 - k : k)));
        }
        break;
    }
  }
  // Steps can exceed the limit in between, for example when a splice joins two long inputs.
  if (b.size() > kMaxInput) b.resize(kMaxInput);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the handlers are installed, as they use it in file name and message: fuzz_base64
  // becomes base64.
  g_name = fs::path(argv[0]).filename().string();
  if (g_name.starts_with("fuzz_")) g_name = g_name.substr(5);
  __sanitizer_set_death_callback(onDeath);
  signal(SIGALRM, onAlarm);
  signal(SIGABRT, onAbort);

  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path p(argv[i]);
    std::error_code ec;
    // With an error code these calls do not throw; an argument that names nothing existing is
    // passed over.
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::exists(p, ec)) {
      files.push_back(p);
    }
  }
  // Directory order varies between machines, and the order decides which of two similar files
  // counts as new and is kept.
  std::sort(files.begin(), files.end());

  Runner runner;
  std::vector<Bytes> pool;
  // The empty input keeps the pool from ever being empty, which the modulo in the loop below
  // relies on.
  pool.push_back({});
  runner.run(pool.back());
  for (const auto& f : files) {
    Bytes data = readFile(f);
    if (runner.run(data)) pool.push_back(std::move(data));
  }
  const std::uint64_t replayed = files.size();

  const char* secs_env = std::getenv("ORBIVANE_FUZZ_SECONDS");
  // Text that is not a number gives 0, and 0 means the corpus is replayed without any mutation.
  const double seconds = secs_env && *secs_env ? std::atof(secs_env) : 10.0;
  const char* seed_env = std::getenv("ORBIVANE_FUZZ_SEED");
  // Printed at the end, so the same mutation sequence can be started again with this variable.
  const std::uint64_t seed =
      seed_env && *seed_env ? std::strtoull(seed_env, nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);

  // Taken after the replay, so the corpus does not use up the mutation time.
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // The clock is read once per 64 inputs, so a run can last a little longer than asked.
    for (int batch = 0; batch < 64; ++batch) {
      Bytes input = pool[static_cast<std::size_t>(rng() % pool.size())];
      mutate(input, pool, rng);
      // run comes first in the condition, so inputs are still tested when the pool is full and
      // merely no longer kept.
      if (runner.run(input) && pool.size() < 8192) pool.push_back(std::move(input));
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "fuzz %s: %llu corpus files replayed, %llu runs in %.1fs (seed %llu), %zu inputs kept, %zu edges\n",
      g_name.c_str(), static_cast<unsigned long long>(replayed), static_cast<unsigned long long>(runner.runs),
      took, static_cast<unsigned long long>(seed), pool.size(), runner.edges());
  (void)coverageCount;
  return 0;
}
