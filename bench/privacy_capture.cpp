// The session's capture while the privacy screen is up (the desktop composed from the
// windows' pixmaps, without the overlay) against the plain MIT-SHM capture of the same
// screen: 1920×1080 on Xvfb with a dozen windows. Aim: composed ≤ 3× plain.
#include "privacy/privacy.hpp"
#include "screen/capture.hpp"
#include "screen/cover.hpp"
#include "tests/support/env.hpp"
#include "tests/support/xvfb.hpp"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using orbivane::testing::ScopedEnv;
using orbivane::testing::XvfbDisplay;
namespace screen = orbivane::screen;
namespace privacy = orbivane::privacy;

constexpr int kW = 1920, kH = 1080, kWindows = 12;

// A screen with a dozen overlapping windows, each with some drawing on it.
struct Scene {
  XvfbDisplay x{{.width = kW, .height = kH}};
  ScopedEnv env;
  std::shared_ptr<screen::Cover> cover = std::make_shared<screen::Cover>();
  std::vector<Window> windows;
  std::vector<std::pair<int, int>> sizes;
  GC gc = nullptr;
  unsigned tick = 0;

  Scene() {
    env.set("DISPLAY", x.name());
    Display* d = x.display();
    const Window root = DefaultRootWindow(d);
    gc = XCreateGC(d, root, 0, nullptr);
    for (int i = 0; i < kWindows; ++i) {
      const int w = 400 + (i % 4) * 200, h = 300 + (i % 3) * 150;
      XSetWindowAttributes wa{};
      wa.background_pixel = 0x203040u + static_cast<unsigned>(i) * 0x0a0b0c;
      wa.border_pixel = 0x808080;
      wa.override_redirect = True;
      const Window win =
          XCreateWindow(d, root, (i * 97) % (kW - w), (i * 61) % (kH - h), static_cast<unsigned>(w),
                        static_cast<unsigned>(h), 1, CopyFromParent, InputOutput, CopyFromParent,
                        CWBackPixel | CWBorderPixel | CWOverrideRedirect, &wa);
      XMapWindow(d, win);
      windows.push_back(win);
      sizes.emplace_back(w, h);
    }
    for (int i = 0; i < kWindows; ++i) paint(i, 0, 0, sizes[i].first, sizes[i].second);
    XSync(d, False);
  }
  ~Scene() { XFreeGC(x.display(), gc); }

  // Some bars of text-like drawing over that part of a window.
  void paint(int i, int x0, int y0, int w, int h) {
    Display* d = x.display();
    ++tick;
    XSetForeground(d, gc, 0x303030u * (tick % 5));
    XFillRectangle(d, windows[i], gc, x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    for (int k = 0; k < 20; ++k) {
      XSetForeground(d, gc, 0x10u * static_cast<unsigned>(k * 7 + i) + tick);
      XFillRectangle(d, windows[i], gc, x0 + (k * 37) % w, y0 + (k * 23) % h, 60, 14);
    }
  }
};

enum class change { one, all };

// Each picture follows a change (one 300×200 part of the top window, or every window
// redrawn whole), taken once the capturer has heard of it.
void grabLoop(benchmark::State& state, Scene& scene, screen::Capturer& cap, change what) {
  Display* d = scene.x.display();
  (void)cap.Grab();
  for (auto _ : state) {
    if (what == change::one) {
      scene.paint(kWindows - 1, 20, 20, 300, 200);
    } else {
      for (int i = 0; i < kWindows; ++i) scene.paint(i, 0, 0, scene.sizes[i].first, scene.sizes[i].second);
    }
    XSync(d, False);
    while (!cap.MayHaveChanged()) {
    }
    auto px = cap.Grab();
    if (!px) {
      state.SkipWithError(px.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(px->data());
  }
}

void BM_PlainCapture(benchmark::State& state) {
  Scene scene;
  auto cap = screen::NewCovered(std::nullopt, scene.cover);
  if (!cap) throw std::runtime_error(cap.error().text());
  grabLoop(state, scene, **cap, static_cast<change>(state.range(0)));
}
BENCHMARK(BM_PlainCapture)->Arg(0)->Arg(1)->ArgName("all")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComposedCapture(benchmark::State& state) {
  Scene scene;
  auto cap = screen::NewCovered(std::nullopt, scene.cover);
  if (!cap) throw std::runtime_error(cap.error().text());
  auto ov = privacy::NewOverlay([] {}, scene.cover);
  if (!ov) throw std::runtime_error(ov.error().text());
  grabLoop(state, scene, **cap, static_cast<change>(state.range(0)));
  (*ov)->Close();
}
BENCHMARK(BM_ComposedCapture)->Arg(0)->Arg(1)->ArgName("all")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
