#include "x11/connection.hpp"

#include "base/text.hpp"

#include <X11/Xproto.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdlib>
#include <shared_mutex>

// Xlib's per-connection hook for protocol errors. It is declared in Xlibint.h, which
// does not mix with C++ (it defines min and max as macros).
extern "C" Bool (*XESetWireToError(Display*, int, Bool (*)(Display*, XErrorEvent*, xError*)))(Display*,
                                                                                              XErrorEvent*,
                                                                                              xError*);

namespace orbivane::x11 {

// Xlib's callbacks into a Connection.
struct Hooks {
  static int keepPrivate(XExtData*) { return 0; }  // marks our entry; the Connection is not Xlib's to free

  static Bool onError(Display* dpy, XErrorEvent* event, xError*) {
    if (Connection* self = Connection::of(dpy); self != nullptr && !self->error_)
      self->error_ = event->error_code;
    return False;  // never on to the process-wide handler
  }

  static void onLost(Display*, void* self) { static_cast<Connection*>(self)->lost_ = true; }
};

namespace {

// Opening and closing connections (shared) against our own server grabs (exclusive):
// see ServerGrab.
std::shared_mutex& grabLock() {
  static std::shared_mutex m;
  return m;
}

// Xlib's I/O error handler is process-wide and its default ends the process. Ours
// returns for our connections (their exit handler then marks them lost and the call in
// progress fails) and passes any other connection on to the handler that was installed
// before. It is put back in front whenever a Connection opens, in case other code
// replaced it; the handler it displaced is kept in an atomic.
std::atomic<XIOErrorHandler> previous_io_handler{nullptr};

int onIOError(Display* dpy) {
  if (Connection::of(dpy) != nullptr) return 0;
  const XIOErrorHandler previous = previous_io_handler.load();
  return previous != nullptr ? previous(dpy) : 0;
}

void installIOErrorHandler() {
  const XIOErrorHandler old = XSetIOErrorHandler(&onIOError);
  if (old != &onIOError) previous_io_handler.store(old);
}

}  // namespace

Connection::Connection() {
  [[maybe_unused]] static const bool threads = XInitThreads() != 0;
  installIOErrorHandler();
  auto* data = static_cast<XExtData*>(std::calloc(1, sizeof(XExtData)));  // XCloseDisplay frees it
  if (data == nullptr) return;
  {
    std::shared_lock lock(grabLock());
    dpy_ = XOpenDisplay(nullptr);
  }
  if (dpy_ == nullptr) {
    std::free(data);
    return;
  }
  data->number = XAddExtension(dpy_)->extension;
  data->free_private = &Hooks::keepPrivate;
  data->private_data = reinterpret_cast<XPointer>(this);
  XEDataObject object;
  object.display = dpy_;
  XAddToExtensionList(XEHeadOfExtensionList(object), data);
  XSetIOErrorExitHandler(dpy_, &Hooks::onLost, this);
  // The extensions before the hook: a library may set converters of its own on first use.
  // (libXrandr leaks its per-display record when the server lacks RandR: ask Xlib first.)
  int opcode = 0, event_base = 0, error_base = 0;
  XShmQueryExtension(dpy_);
  randr_ = XQueryExtension(dpy_, RANDR_NAME, &opcode, &event_base, &error_base) &&
           XRRQueryExtension(dpy_, &event_base, &error_base);
  int major = 0, minor = 0;
  xtest_ = XQueryExtension(dpy_, XTestExtensionName, &opcode, &event_base, &error_base) &&
           XTestQueryExtension(dpy_, &event_base, &error_base, &major, &minor);
  for (int code = 0; code < 256; ++code) XESetWireToError(dpy_, code, &Hooks::onError);
}

Connection::~Connection() {
  if (dpy_ != nullptr) {
    std::shared_lock lock(grabLock());
    XCloseDisplay(dpy_);
  }
}

Connection* Connection::of(Display* dpy) {
  XEDataObject object;
  object.display = dpy;
  for (XExtData* d = *XEHeadOfExtensionList(object); d != nullptr; d = d->next) {
    if (d->free_private == &Hooks::keepPrivate) return reinterpret_cast<Connection*>(d->private_data);
  }
  return nullptr;
}

std::optional<std::string> Connection::sync() {
  if (!lost_) XSync(dpy_, False);
  return error();
}

std::optional<std::string> Connection::error() const {
  if (lost_) return kServerLost;
  if (!error_) return std::nullopt;
  char text[256] = {};
  XGetErrorText(dpy_, *error_, text, sizeof text);
  return std::string(text);
}

base::Error Connection::failure(std::string_view op) const {
  if (auto e = error()) return base::errorf("{} 失败: {}", op, *e);
  return base::errorf("{} 失败", op);
}

ServerGrab::ServerGrab(Connection& conn) : conn_(conn) {
  grabLock().lock();
  XGrabServer(conn_.get());
}

ServerGrab::~ServerGrab() {
  if (!conn_.lost()) {
    XUngrabServer(conn_.get());
    XSync(conn_.get(), False);
  }
  grabLock().unlock();
}

base::Result<std::unique_ptr<Connection>> connect() {
  auto conn = std::make_unique<Connection>();
  if (!conn->ok()) {
    const char* name = XDisplayName(nullptr);
    if (name == nullptr || *name == '\0') return base::fail("XOpenDisplay 失败: 没有设置 DISPLAY");
    return base::fail(base::errorf("XOpenDisplay 失败: 无法连接显示 {}", base::quote(name)));
  }
  return conn;
}

}  // namespace orbivane::x11
