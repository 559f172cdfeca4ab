// The base library's hot helpers: JSON messages, UTF-8 counting, Base64.
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/utf.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace json = orbivane::base::json;

// The default member values are the benchmark payload, so a plain Incoming{} is already a filled
// message.
struct Incoming {
  std::string t = "incoming";
  std::string session_id = "3f9a1c2e-77b1-4f0e-9d52-0e5a8e1c9b21";
  std::string p2p_key = "q9Yx1vJx1m2g5bqVb8m3cD7xwz0fP1n2H3k4L5m6N7o=";
  std::int64_t max_width = 1920, max_height = 1080, max_fps = 30, relay_bitrate_kbps = 8000;
  std::vector<std::string> stun = {"stun:stun.example.net:3478", "stun:stun2.example.net:3478"};
};
// The parameter carries only a type. Its template argument makes this namespace visible to
// argument-dependent lookup, so keep the function in the same namespace as the struct.
constexpr auto json_fields(std::type_identity<Incoming>) {
  using namespace json;
  return std::tuple{field("t", &Incoming::t),
                    field("session_id", &Incoming::session_id),
                    field("p2p_key", &Incoming::p2p_key, kOmitEmpty),
                    field("max_width", &Incoming::max_width),
                    field("max_height", &Incoming::max_height),
                    field("max_fps", &Incoming::max_fps),
                    field("relay_bitrate_kbps", &Incoming::relay_bitrate_kbps),
                    field("stun", &Incoming::stun, kOmitEmpty)};
}

void BM_JsonMarshal(benchmark::State& state) {
  Incoming msg;
  for (auto _ : state) benchmark::DoNotOptimize(json::marshal(msg));
}
BENCHMARK(BM_JsonMarshal);

void BM_JsonUnmarshal(benchmark::State& state) {
  // Built once outside the loop, so that only parsing is timed.
  const std::string text = json::marshal(Incoming{});
  for (auto _ : state) benchmark::DoNotOptimize(json::unmarshal<Incoming>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonUnmarshal);

// Appends whole 42-byte phrases, so no multi-byte character is cut and the result can run past n:
// 65536 gives 1561 phrases, 65562 bytes. Zero gives an empty string. The phrase mixes one-, three-
// and four-byte sequences.
std::string sampleText(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "Orbivane 远程桌面 remote desktop 😀 ";
  return s;
}

void BM_CountUtf16Units(benchmark::State& state) {
  const std::string s = sampleText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orbivane::base::count_utf16_units(s));
  // Uses the real length, since the sample can be longer than the requested size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_CountUtf16Units)->Arg(64 << 10);

void BM_Base64(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), '\x5a');
  // Encoded ahead of the loop to give the decoder a fixed input.
  const std::string text = orbivane::base::base64_encode(data);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orbivane::base::base64_encode(data));
    benchmark::DoNotOptimize(orbivane::base::base64_decode(text));
  }
  // Counts raw bytes, not Base64 characters: each pass encodes data.size() bytes and decodes as
  // many, so 1 MiB of data counts as 2 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size() * 2));
}
BENCHMARK(BM_Base64)->Arg(1 << 20);

}  // namespace
