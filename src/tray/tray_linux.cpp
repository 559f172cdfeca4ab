// The icon's thread on Linux: its own GMainContext and loop, a StatusNotifierItem when
// a watcher runs, else an XEmbed tray icon; the menu's actions.
#include "tray/linux_internal.hpp"

#include "shell/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <numbers>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace orbivane::tray {

using namespace detail;

namespace {

constexpr double kPi = std::numbers::pi;

// mkdir -p with 0700 for what it creates; failures are ignored (opening then fails
// visibly in the file manager).
void makeFolder(const std::filesystem::path& dir) {
  std::filesystem::path p;
  // Parents come first: "/a/b" gives "/", "/a" and "/a/b", and mkdir on a folder that exists fails
  // without changing it.
  for (const auto& part : dir) {
    p /= part;
    ::mkdir(p.c_str(), 0700);
  }
}

// The folder with the desktop's file manager; an absolute path is never taken for an
// option. Failures are ignored (nothing to show them in).
void openFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto full = std::filesystem::absolute(dir, ec);
  (void)shell::OpenWithDesktop((ec ? dir : full).string());
}

// ARGB32 of cairo (premultiplied, native order) to straight alpha in network order.
Pixmap drawPixmap(int size) {
  // Rows are packed without padding, so a 22-pixel icon takes 22 × 22 × 4 = 1936 bytes.
  Pixmap pm{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  DrawIcon(cr, size);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  // Cairo may pad its rows, so the source is stepped by stride and not by size * 4.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < size; ++x) {
      const std::uint32_t px = row[x];
      const unsigned a = px >> 24;
      // Undoes the premultiplication with rounding: alpha 128 and a stored 64 give (64 * 255 + 64)
      // / 128 = 128. Alpha 0 would divide by zero, and the cap keeps the result within a byte.
      auto straight = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
      std::uint8_t* out = &pm.argb[(static_cast<std::size_t>(y) * size + x) * 4];
      // Written byte by byte as A, R, G, B, so the result does not depend on the machine's byte
      // order.
      out[0] = static_cast<std::uint8_t>(a);
      out[1] = static_cast<std::uint8_t>(straight((px >> 16) & 0xFF));
      out[2] = static_cast<std::uint8_t>(straight((px >> 8) & 0xFF));
      out[3] = static_cast<std::uint8_t>(straight(px & 0xFF));
    }
  }
  cairo_surface_destroy(s);
  return pm;
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Without a new sub-path the first arc would be joined by a line to any current point. The arcs
  // run clockwise from the top right corner, and cairo adds the straight edges between them
  // itself.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

}  // namespace

namespace detail {

// frontend/logo.svg, drawn on its 64 × 64 grid.
void DrawIcon(cairo_t* cr, double size) {
  cairo_save(cr);
  cairo_scale(cr, size / 64.0, size / 64.0);

  cairo_pattern_t* bg = cairo_pattern_create_linear(2, 2, 62, 62);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0x2f / 255.0, 0x86 / 255.0, 1.0);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0x0f / 255.0, 0x4f / 255.0, 0xb0 / 255.0);
  roundedRect(cr, 2, 2, 60, 60, 16);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);

  // The orbit.
  cairo_save(cr);
  cairo_translate(cr, 32, 33);
  cairo_rotate(cr, -28 * kPi / 180);
  cairo_scale(cr, 22, 9);
  cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
  // The path survives the restore but the 22 by 9 scale does not, so the stroke below has an even
  // width of 3 instead of a stretched one.
  cairo_restore(cr);
  cairo_set_source_rgba(cr, 0x9c / 255.0, 0xc4 / 255.0, 1.0, 0.85);
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);

  cairo_pattern_t* vane = cairo_pattern_create_linear(19, 44, 45, 20);
  cairo_pattern_add_color_stop_rgb(vane, 0, 0xcf / 255.0, 0xe3 / 255.0, 1.0);
  cairo_pattern_add_color_stop_rgb(vane, 1, 1.0, 1.0, 1.0);

  // The screen and its stand.
  roundedRect(cr, 19, 20, 26, 18, 3.5);
  cairo_set_source_rgb(cr, 0x0b / 255.0, 0x0f / 255.0, 0x16 / 255.0);
  // Keeps the path for the outline, which still uses the line width set for the orbit.
  cairo_fill_preserve(cr);
  cairo_set_source(cr, vane);
  cairo_stroke(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 27, 44);
  cairo_line_to(cr, 37, 44);
  cairo_move_to(cr, 32, 38);
  cairo_line_to(cr, 32, 44);
  cairo_stroke(cr);

  // The vane.
  cairo_move_to(cr, 26, 32);
  cairo_line_to(cr, 32, 25);
  cairo_line_to(cr, 38, 32);
  cairo_line_to(cr, 32, 29.6);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_pattern_destroy(vane);

  cairo_arc(cr, 51, 22, 3.6, 0, 2 * kPi);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_restore(cr);
}

std::vector<Pixmap> IconPixmaps() { return {drawPixmap(22), drawPixmap(32), drawPixmap(48)}; }

}  // namespace detail

// Owns the icon's thread, context and loop, and is the Host that the chosen frontend calls back.
// Other threads reach the icon only through the locked tip, the atomic flag, the done state and
// the sources posted to ctx_; the frontend itself stays on the icon thread.
class Tray::Backend final : public Host {
 public:
  explicit Backend(Options opts, int serial)
      : opts_(std::move(opts)),
        serial_(serial),
        tip_(CutTip(opts_.Tip)),
        ctx_(g_main_context_new()),
        loop_(g_main_loop_new(ctx_, FALSE)) {}

  ~Backend() override {
    // Does nothing new after an earlier Stop. The join means that the last owner must let go on
    // another thread, since a thread cannot join itself.
    Stop();
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);  // drops sources that came after the end
  }

  base::Result<void> Start() {
    std::promise<base::Result<void>> ready;
    auto result = ready.get_future();
    thread_ = std::thread([this, p = std::move(ready)]() mutable { threadMain(std::move(p)); });
    // Blocks until threadMain reports. On failure that thread is about to end, so it is joined
    // here and the destructor finds nothing left to join.
    auto r = result.get();
    if (!r) thread_.join();
    return r;
  }

  void SetTip(std::string_view tip) {
    {
      std::lock_guard lock(mu_);
      tip_ = CutTip(tip);
    }
    // One pending update is enough: it reads the latest tip.
    if (!tipPending_.exchange(true)) post(&Backend::onTip);
  }

  void Stop() {
    // A stop that comes before the loop runs is not lost, because its source waits in ctx_ until
    // then.
    std::call_once(stopOnce_, [this] { post(&Backend::onStop); });
  }

  bool WaitDone(std::chrono::milliseconds limit) {
    std::unique_lock lock(doneMu_);
    return doneCv_.wait_for(lock, limit, [this] { return done_; });
  }

  // Host, on the icon thread.
  std::string Tip() override {
    std::lock_guard lock(mu_);
    return tip_;
  }
  std::vector<MenuItem> Menu() override { return MenuItems(opts_); }
  void Activate() override {
    if (opts_.OnShow) {
      opts_.OnShow();
      return;
    }
    shell::messageBox(kStatusCaption, StatusText(opts_));
  }
  void Choose(int id) override {
    switch (id) {
      case kIdLogs: {
        const auto dir = LogFolder(opts_);
        makeFolder(dir);
        openFolder(dir);
        break;
      }
      case kIdShow: Activate(); break;
      case kIdExit:
        // Several clicks can be handled before the loop ends, so the flag keeps OnExit to a single
        // call.
        if (!exited_) {
          exited_ = true;
          if (opts_.OnExit) opts_.OnExit();
        }
        g_main_loop_quit(loop_);
        break;
      default: break;
    }
  }

 private:
  // Runs fn on the icon thread; safe from any thread, and after the end (never runs).
  void post(void (Backend::*fn)()) {
    struct Call {
      Backend* self;
      void (Backend::*fn)();
    };
    GSource* src = g_idle_source_new();
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          (c->self->*(c->fn))();
          return G_SOURCE_REMOVE;
        },
        new Call{this, fn}, [](gpointer data) { delete static_cast<Call*>(data); });
    // From here the context holds its own reference. The destroy callback frees the Call whether
    // or not it ran.
    g_source_attach(src, ctx_);
    g_source_unref(src);
  }

  void onStop() { g_main_loop_quit(loop_); }
  void onTip() {
    // Cleared before the tip is read: a later SetTip then posts again, whereas clearing it
    // afterwards could swallow that update.
    tipPending_ = false;
    // Null when this runs in the drain after the loop.
    if (frontend_) frontend_->TipChanged();
  }

  void threadMain(std::promise<base::Result<void>> ready) {
    // GDBus delivers calls and signals to the context that was the thread's default at
    // registration, so this must precede StartSni.
    g_main_context_push_thread_default(ctx_);
    auto sni = StartSni(*this, ctx_, serial_);
    if (sni) {
      frontend_ = std::move(*sni);
    } else {
      auto xembed = StartXEmbed(*this, ctx_);
      if (!xembed) {
        g_main_context_pop_thread_default(ctx_);
        // Freed before the failure is reported, so that the caller can try again at once.
        ReleaseSlot();
        ready.set_value(base::fail(
            base::Error(std::string(kErrAddIcon) + sni.error().text() + "；" + xembed.error().text())));
        return;
      }
      frontend_ = std::move(*xembed);
    }
    ready.set_value({});

    g_main_loop_run(loop_);

    // Destroyed on the thread that created it, and before the slot is released, so that two icons
    // do not overlap.
    frontend_.reset();
    // Let what the teardown queued (closing the bus connection) finish here.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    ReleaseSlot();
    {
      std::lock_guard lock(doneMu_);
      done_ = true;
    }
    doneCv_.notify_all();
  }

  // Declared before tip_, which the constructor computes from it: members are initialised in the
  // order of declaration.
  const Options opts_;
  const int serial_;

  std::mutex mu_;  // over tip_
  std::string tip_;
  std::atomic<bool> tipPending_{false};

  GMainContext* const ctx_;
  GMainLoop* const loop_;
  std::unique_ptr<Frontend> frontend_;  // icon thread only
  bool exited_ = false;                 // icon thread only

  std::once_flag stopOnce_;
  std::thread thread_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

Tray::Tray(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

// Defined where Backend is complete, as unique_ptr must be able to delete it; ~Backend does the
// stop and the join.
Tray::~Tray() = default;

base::Result<std::unique_ptr<Tray>> Tray::Run(Options opts) {
  const int serial = ClaimSlot();
  if (serial == 0) return base::fail(base::Error(kErrAlreadyRunning));
  auto backend = std::make_unique<Backend>(std::move(opts), serial);
  // A failed Start has already released the slot on the icon thread, so no release is due here.
  if (auto r = backend->Start(); !r) return base::fail(r.error());
  return std::unique_ptr<Tray>(new Tray(std::move(backend)));
}

void Tray::SetTip(std::string_view tip) { backend_->SetTip(tip); }
void Tray::Stop() { backend_->Stop(); }
bool Tray::WaitDone(std::chrono::milliseconds limit) { return backend_->WaitDone(limit); }

}  // namespace orbivane::tray
