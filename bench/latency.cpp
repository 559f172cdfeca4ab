// End to end on loopback, with real parts only: a private 1920×1080 Xvfb as the host's
// screen, the agent serving it through the reference server's relay in tiled JPEG,
// and a controller session that presents the pictures. Measures the time from a
// change drawn on the host's screen to the first presented picture that shows it
// (median and 90th percentile over 200 changes), and the relay bytes per second the
// host sends for typing-like changes (glyph-sized, ten a second).
#include "api/api.hpp"
#include "host/agent.hpp"
#include "client/session.hpp"
#include "logging/log.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/xvfb.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace client = orbivane::client;
namespace host = orbivane::host;
namespace t = orbivane::testing;

constexpr int kW = 1920, kH = 1080;
constexpr std::uint32_t kBackground = 0x202020;
constexpr auto kShowLimit = 2s;  // a change not shown by then counts as a time-out

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A rectangle of the host's screen in one colour.
struct Mark {
  int x = 0, y = 0, w = 0, h = 0;
  std::uint32_t rgb = 0;
};

bool near(const std::uint8_t* px, std::uint32_t rgb) {
  // JPEG moves flat colours a little; the colours used differ by far more than this.
  constexpr int kTolerance = 60;
  const int want[3] = {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff),
                       static_cast<int>(rgb & 0xff)};
  for (int c = 0; c < 3; ++c)
    if (std::abs(px[c] - want[c]) > kTolerance) return false;
  return true;
}

// True when the picture shows the mark's colour inside it. Points keep clear of the
// edges, where chroma subsampling mixes in the neighbours; small marks use the centre.
bool shows(const orbivane::codec::Picture& p, const Mark& m) {
  if (p.W <= 0 || p.H <= 0 || p.RGBA.size() < static_cast<std::size_t>(p.W) * p.H * 4) return false;
  const bool small = m.w < 32 || m.h < 32;
  static constexpr std::array<std::array<int, 2>, 5> kPoints = {{{2, 2}, {1, 1}, {3, 1}, {1, 3}, {3, 3}}};
  for (std::size_t i = 0; i < (small ? 1 : kPoints.size()); ++i) {
    // In quarters of the mark, mapped onto the picture in case the host scaled it.
    const int sx = m.x + m.w * kPoints[i][0] / 4, sy = m.y + m.h * kPoints[i][1] / 4;
    const int px = std::min(p.W - 1, sx * p.W / kW), py = std::min(p.H - 1, sy * p.H / kH);
    if (!near(p.RGBA.data() + (static_cast<std::size_t>(py) * p.W + px) * 4, m.rgb)) return false;
  }
  return true;
}

// Notes when the first picture showing the watched mark was presented.
class WatchingPresenter final : public client::Presenter {
 public:
  void Present(const orbivane::codec::Picture& p) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (want_ && !seenAt_ && shows(p, *want_)) {
      seenAt_ = now;
      cv_.notify_all();
    }
  }
  void SetTitle(std::string_view) override {}

  void watch(const Mark& m) {
    std::lock_guard lock(mu_);
    want_ = m;
    seenAt_.reset();
  }
  std::optional<Clock::time_point> wait(Clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seenAt_.has_value(); });
    return seenAt_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Mark> want_;
  std::optional<Clock::time_point> seenAt_;
};

// The host's statistics reports with the time each arrived.
class StatsLog {
 public:
  struct Report {
    host::Stats stats;
    Clock::time_point at;
  };
  void add(const host::Stats& s) {
    std::lock_guard lock(mu_);
    reports_.push_back({s, Clock::now()});
  }
  std::vector<Report> all() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return reports_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Report> reports_;
};

// One session from the agent on the Xvfb screen to a controller, ready once the
// first whole picture has been presented; everything ends in the destructor.
class Rig {
 public:
  explicit Rig(std::string codec = "jpeg") : codec_(std::move(codec)), xvfb_(t::XvfbDisplay::Options{.width = kW, .height = kH}), server_({"-policy", "1920x1080@60,20000"}) {
    home_.env().set("DISPLAY", xvfb_.name());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      home_.env().unset(name);
  }
  ~Rig() {
    ctx_.cancel();
    if (session_) session_->Close();
    if (controller_.joinable()) controller_.join();
    if (agent_.joinable()) agent_.join();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // An empty string when the first picture arrived, else what went wrong.
  std::string start() {
    const t::TestDevice dev = server_.make_device();
    xvfb_.fill(0, 0, kW, kH, kBackground);

    agentSide_.Base = server_.base_url();
    agentSide_.DeviceToken = dev.token;
    agentSide_.Logger = logger_;
    agentSide_.Desktop = desktop_.get();
    agentSide_.OnState = [this](std::string_view word, std::string_view) {
      std::lock_guard lock(stateMu_);
      if (word == host::Agent::kOnline) online_ = true;
      stateCv_.notify_all();
    };
    agentSide_.Prepare = [this](host::HostOptions& o) {
      o.Codec = codec_;
      o.MaxFPS = 60;
      o.Logger = logger_;
      o.OnStats = [this](const host::Stats& s) { stats_.add(s); };
    };
    agent_ = std::jthread([this] { (void)agentSide_.Run(ctx_); });
    {
      std::unique_lock lock(stateMu_);
      if (!stateCv_.wait_for(lock, 15s, [&] { return online_; })) return failure("the agent did not come online");
    }

    const client::Controller c{.API = orbivane::api::Client{.Base = server_.base_url()},
                             .Base = server_.base_url(),
                             .ClientUID = orbivane::api::NewClientUID(),
                             .Logger = logger_};
    session_ = c.NewSession(&presenter_);
    presenter_.watch({0, 0, kW, kH, kBackground});
    if (auto r = session_->Connect(ctx_, dev.code, dev.password); !r)
      return failure(fmt::format("connect: {}", r.error()));
    controller_ = std::jthread([this] { (void)session_->Run(ctx_); });
    if (!presenter_.wait(15s)) return failure("no whole picture arrived");
    return {};
  }

  // Draws m and returns once a presented picture shows it: how long that took, or
  // nothing after kShowLimit.
  std::optional<Clock::duration> change(const Mark& m) {
    presenter_.watch(m);
    const auto t0 = Clock::now();
    xvfb_.fill(m.x, m.y, m.w, m.h, m.rgb);
    const auto t1 = presenter_.wait(kShowLimit);
    if (!t1) return std::nullopt;
    return *t1 - t0;
  }

  t::XvfbDisplay& screen() { return xvfb_; }
  WatchingPresenter& presenter() { return presenter_; }
  const StatsLog& stats() const { return stats_; }

 private:
  std::string failure(const std::string& what) const { return what + "\n" + log_->text(); }

  std::string codec_;
  t::XvfbDisplay xvfb_;
  t::TempHome home_;
  t::ServerProcess server_;
  std::shared_ptr<t::MemoryWriter> log_ = std::make_shared<t::MemoryWriter>();
  std::shared_ptr<orbivane::logging::Logger> logger_ = std::make_shared<orbivane::logging::Logger>(log_, "");
  WatchingPresenter presenter_;
  StatsLog stats_;
  std::mutex stateMu_;
  std::condition_variable stateCv_;
  bool online_ = false;
  std::unique_ptr<host::Desktop> desktop_ = host::NewDesktop();
  host::Agent agentSide_;
  orbivane::base::Context ctx_ = orbivane::base::Context::background().with_cancel();
  std::unique_ptr<client::Session> session_;
  std::jthread agent_;
  std::jthread controller_;
};

void BM_GlassToGlass(benchmark::State& state) {
  constexpr int kChanges = 200, kGiveUp = 10;
  // 64×64 squares on a 96-pixel grid set off the 64-pixel tiles, so most touch four
  // tiles; each cell is drawn once on the background, so no earlier change can pass
  // for a later one. 37 is prime to the 220 cells: the order jumps around the screen.
  constexpr int kPitch = 96, kCols = kW / kPitch, kRows = kH / kPitch, kCells = kCols * kRows;
  static_assert(kCells >= kChanges);
  constexpr std::array<std::uint32_t, 7> kColours = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00,
                                                     0x00ffff, 0xff00ff, 0xffffff};
  for (auto _ : state) {
    Rig rig(state.range(0) == 0 ? "jpeg" : "h264");
    if (auto err = rig.start(); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::vector<double> took;
    int timeouts = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kChanges && timeouts < kGiveUp; ++i) {
      const int cell = i * 37 % kCells;
      const Mark m{16 + cell % kCols * kPitch, 16 + cell / kCols * kPitch, 64, 64, kColours[i % kColours.size()]};
      if (auto d = rig.change(m)) {
        took.push_back(ms(*d));
      } else {
        ++timeouts;
      }
      std::this_thread::sleep_for(50ms);  // the pause between changes, part of the workload
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (timeouts >= kGiveUp) {
      state.SkipWithError(fmt::format("{} changes were not shown within {} ms", timeouts, ms(kShowLimit)).c_str());
      return;
    }
    std::sort(took.begin(), took.end());
    const auto at = [&](double q) { return took[std::min(took.size() - 1, static_cast<std::size_t>(q * took.size()))]; };
    state.counters["median_ms"] = took.empty() ? 0 : at(0.5);
    state.counters["p90_ms"] = took.empty() ? 0 : at(0.9);
    state.counters["timeouts"] = timeouts;
  }
}
// Arg 0: tiles, 1: H.264.
BENCHMARK(BM_GlassToGlass)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TypingRelay(benchmark::State& state) {
  // Glyph-sized changes along lines of text, ten a second. The rate is taken between
  // two of the host's reports (each made as a frame goes out), so it holds only the
  // typing's frames; typing goes on until they are 10 s apart.
  constexpr int kGlyphW = 8, kGlyphH = 16, kAdvance = 9, kLine = 20;
  constexpr std::chrono::milliseconds kEvery = 100ms, kWindow = 10s, kMaxTyping = 20s;
  for (auto _ : state) {
    Rig rig;
    if (auto err = rig.start(); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    const std::size_t before = rig.stats().size();
    std::vector<Clock::time_point> drawn;
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0;; ++i) {
      const auto reports = rig.stats().all();
      if (reports.size() > before + 1 &&
          reports.back().stats.Duration - reports[before].stats.Duration >= kWindow)
        break;
      if (Clock::now() - start > kMaxTyping) break;
      const int perLine = (kW - 64) / kAdvance;
      const Mark glyph{32 + i % perLine * kAdvance, 200 + i / perLine * kLine, kGlyphW, kGlyphH, 0xffffff};
      rig.presenter().watch(glyph);
      drawn.push_back(Clock::now());
      rig.screen().fill(glyph.x, glyph.y, glyph.w, glyph.h, glyph.rgb);
      next += kEvery;
      std::this_thread::sleep_until(next);  // the typing pace, part of the workload
    }
    const bool lastShown = rig.presenter().wait(kShowLimit).has_value();
    const auto reports = rig.stats().all();
    if (reports.size() < before + 2) {
      state.SkipWithError("the host made fewer than two reports while typing");
      return;
    }
    const auto& first = reports[before];
    const auto& last = reports.back();
    const double seconds = std::chrono::duration<double>(last.stats.Duration - first.stats.Duration).count();
    const auto glyphs = std::count_if(drawn.begin(), drawn.end(),
                                      [&](Clock::time_point at) { return at > first.at && at <= last.at; });
    state.SetIterationTime(seconds);
    state.counters["bytes_per_s"] = static_cast<double>(last.stats.Bytes - first.stats.Bytes) / seconds;
    state.counters["frames"] = static_cast<double>(last.stats.Frames - first.stats.Frames);
    state.counters["glyphs"] = static_cast<double>(glyphs);
    state.counters["last_glyph_shown"] = lastShown ? 1 : 0;
  }
}
BENCHMARK(BM_TypingRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
