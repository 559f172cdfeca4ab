// The host's handling of whatever the controller sends: never crash, hang or
// allocate without bound, whatever the bytes. Input goes to a recording injector,
// replies to a relay that only counts them.
#include "host/testing/fakes.hpp"
#include "host/inbound.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivane::host;
  testing::FakeRelay relay(false);
  testing::FakeInjector injector;
  hostShared shared(relay, nullptr);
  shared.injector = &injector;
  shared.setScale(1.5, 0.75);
  // The first byte picks how the message is cut into several, so sequences of frames
  // (two monitor requests, a caps after a keyframe request) are tried too.
  std::span<const std::uint8_t> in(data, size);
  const std::size_t parts = in.empty() ? 1 : 1 + in[0] % 4;
  if (!in.empty()) in = in.subspan(1);
  const std::size_t each = in.size() / parts;
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t n = i + 1 == parts ? in.size() - i * each : each;
    dispatchInbound(shared, in.subspan(i * each, n));
  }
  shared.applyQueuedInput();
  // One slot only, however many requests came.
  if (shared.takeMonitor() && shared.takeMonitor()) std::abort();
  return 0;
}
