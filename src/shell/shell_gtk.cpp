// The desktop shell on Linux: a GTK 3 window holding a WebKitGTK view of the page.
//
// The page comes from the built-in files through the orbivane:// scheme (no network),
// its calls arrive through the script message handler "orbivane" and the answers and
// events go back by calling window.orbivaneReceive(text) in the page.
//
// GTK is one per process and single-threaded: every use of it happens on the thread
// that iterates the default main context. Work from other threads (answers, events,
// Quit, Raise, dialogs) is queued on the window's shared state and run there; once the
// window is gone the queue refuses new work and finishes what it still held without
// touching GTK, so late answers are dropped and waiting callers are released.
#include "shell/shell.hpp"

#include "base/json.hpp"

#include <fmt/core.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orbivane::shell {
namespace {

namespace fs = std::filesystem;
using FileChoice = base::Result<std::optional<fs::path>>;

constexpr const char* kScheme = "orbivane";
constexpr const char* kHome = "orbivane://app/";
constexpr const char* kHandler = "orbivane";

// Owners for the GLib objects kept beyond one statement.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;
struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

bool onToolkitThread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Lets GTK finish what destroying a dialog or a window asked of the X server, when no
// main loop runs to do it.
void settle() {
  for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
}

class WindowState;

// GTK's process-wide state: initialised once, at most one window, and one user at a
// time of the toolkit outside that window (dialogs of the command-line modes, or the
// file dialog of the browser transport).
class Toolkit {
 public:
  static Toolkit& get() {
    static Toolkit toolkit;
    return toolkit;
  }

  bool ready() {
    std::call_once(init_, [this] {
      // The rest of the desktop side (capture, input, overlay) is X11, and so is the
      // window handle given to the desktop portal.
      gdk_set_allowed_backends("x11");
      ready_ = gtk_init_check(nullptr, nullptr) != FALSE;
      if (ready_) {
        if (g_get_prgname() == nullptr) g_set_prgname("orbivane");
        gdk_set_program_class("Orbivane");
      }
    });
    return ready_;
  }

  std::shared_ptr<WindowState> window() {
    std::lock_guard lock(mu_);
    return window_.lock();
  }
  void setWindow(const std::shared_ptr<WindowState>& w) {
    std::lock_guard lock(mu_);
    window_ = w;
  }
  // Held by a running window for its whole life, and by a dialog shown without one.
  std::timed_mutex& use() { return use_; }
  // The first window of the process claims it; later ones are refused.
  bool claimWindow() { return !claimed_.exchange(true); }

 private:
  Toolkit() = default;
  std::once_flag init_;
  bool ready_ = false;
  std::mutex mu_;
  std::weak_ptr<WindowState> window_;
  std::timed_mutex use_;
  std::atomic<bool> claimed_{false};
};

// The running window, shared by the GTK thread and whoever queues work for it.
class WindowState : public std::enable_shared_from_this<WindowState> {
 public:
  // Runs on the GTK thread with the window, or with nullptr when the window closed
  // before the task could run (the task then finishes without GTK).
  using Task = std::function<void(GtkWindow* window)>;

  WindowState() : closed_(g_cancellable_new()) {}
  ~WindowState() = default;

  // Any thread. False (task dropped unrun) when the window is not running.
  bool post(Task task) {
    std::lock_guard lock(mu_);
    if (!alive_) return false;
    queue_.push_back(std::move(task));
    if (source_ == nullptr) {
      source_ = g_idle_source_new();
      g_source_set_priority(source_, G_PRIORITY_DEFAULT);
      g_source_set_callback(source_, &WindowState::onIdle, new std::weak_ptr<WindowState>(weak_from_this()),
                            [](gpointer p) { delete static_cast<std::weak_ptr<WindowState>*>(p); });
      g_source_attach(source_, g_main_context_default());
    }
    return true;
  }

  // Runs fn(window) on the GTK thread and waits for its result; nullopt when the
  // window is not running or closed first.
  template <class R>
  std::optional<R> call(std::function<R(GtkWindow*)> fn) {
    auto done = std::make_shared<std::promise<std::optional<R>>>();
    auto result = done->get_future();
    if (!post([done, fn = std::move(fn)](GtkWindow* w) {
          if (w == nullptr)
            done->set_value(std::nullopt);
          else
            done->set_value(fn(w));
        }))
      return std::nullopt;
    return result.get();
  }

  // A message for the page; dropped when the window is gone.
  void send(std::string message) {
    post([self = weak_from_this(), message = std::move(message)](GtkWindow* w) {
      auto s = self.lock();
      if (w != nullptr && s) s->deliver(message);
    });
  }

  // GTK thread: the window is up and takes work.
  void open() {
    std::lock_guard lock(mu_);
    alive_ = true;
  }
  // GTK thread: refuses new work and finishes the queued tasks without GTK.
  void close() {
    std::deque<Task> rest;
    GSource* source = nullptr;
    {
      std::lock_guard lock(mu_);
      alive_ = false;
      rest.swap(queue_);
      source = std::exchange(source_, nullptr);
    }
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_cancellable_cancel(closed_.get());
    for (auto& task : rest) task(nullptr);
  }

  // Cancelled once the window has closed (ends a portal dialog's wait).
  GCancellable* closed() const { return closed_.get(); }
  // "x11:<hex id>" of the window, for the portal's dialogs; empty before it exists.
  std::string handle() const {
    std::lock_guard lock(mu_);
    return handle_;
  }
  void setHandle(std::string h) {
    std::lock_guard lock(mu_);
    handle_ = std::move(h);
  }

  std::atomic<bool> quitAsked{false};

  // GTK thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  Bridge* bridge = nullptr;
  Hooks hooks;
  std::function<const PageFile*(std::string_view)> files;
  bool shuttingDown = false;
  std::chrono::steady_clock::time_point lastCrash{};
  guint reloadTimer = 0;

  // GTK thread: hides the window, ends its dialogs, runs onShutdown, ends Run()'s loop.
  void shutdown() {
    if (shuttingDown) return;
    shuttingDown = true;
    if (window != nullptr) {
      gtk_widget_hide(GTK_WIDGET(window));
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l != nullptr; l = l->next) {
        auto* top = GTK_WINDOW(l->data);
        if (GTK_IS_DIALOG(top) && gtk_window_get_transient_for(top) == window)
          gtk_dialog_response(GTK_DIALOG(top), GTK_RESPONSE_DELETE_EVENT);
      }
      g_list_free(tops);
    }
    if (hooks.onShutdown) hooks.onShutdown();
    if (loop != nullptr) g_main_loop_quit(loop);
  }

 private:
  static gboolean onIdle(gpointer data) {
    auto self = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
    if (!self) return G_SOURCE_REMOVE;
    std::deque<Task> tasks;
    {
      std::lock_guard lock(self->mu_);
      tasks.swap(self->queue_);
      if (self->source_ != nullptr) {
        g_source_unref(self->source_);
        self->source_ = nullptr;
      }
    }
    // In order: answers and events reach the page as they were sent.
    for (auto& task : tasks) task(self->window);
    return G_SOURCE_REMOVE;
  }

  void deliver(const std::string& message) {
    if (view == nullptr) return;
    std::string text = message;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      GString valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
      text = valid.get();
    }
    // The message as a JSON string is a safe JavaScript string literal.
    std::string script = "window.orbivaneReceive&&window.orbivaneReceive(" +
                         base::json::serialize(base::json::Value(std::move(text))) + ")";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  mutable std::mutex mu_;
  bool alive_ = false;
  std::deque<Task> queue_;
  GSource* source_ = nullptr;
  std::string handle_;
  GObjectPtr<GCancellable> closed_;
};

// Runs fn(parent) where GTK may be used: on the running window's thread (parent is the
// window), or on this thread when no window runs. closedResult when a window closed
// before fn could run there.
template <class R>
R onToolkit(std::function<R(GtkWindow* parent)> fn, R closedResult) {
  Toolkit& tk = Toolkit::get();
  if (onToolkitThread()) {
    auto w = tk.window();
    return fn(w ? w->window : nullptr);
  }
  for (;;) {
    if (auto w = tk.window()) {
      if (auto r = w->call<R>(fn)) return std::move(*r);
      return closedResult;
    }
    std::unique_lock lock(tk.use(), std::defer_lock);
    // Bounded, so that a window starting meanwhile is found on the next round.
    if (lock.try_lock_for(std::chrono::milliseconds(200))) {
      R r = fn(nullptr);
      settle();
      return r;
    }
  }
}

int runDialog(GtkWidget* dialog, GtkWindow* parent) {
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

// An information box (confirm=false, one button) or a Yes/No question.
bool messageDialog(GtkWindow* parent, std::string_view caption, std::string_view text, bool question) {
  std::string body(text);
  GtkWidget* d =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                             GTK_BUTTONS_NONE, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(d), std::string(caption).c_str());
  if (question) {
    gtk_dialog_add_buttons(GTK_DIALOG(d), "否", GTK_RESPONSE_NO, "是", GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  }
  return runDialog(d, parent) == GTK_RESPONSE_YES;
}

FileChoice gtkChooseFile(GtkWindow* parent, const std::string& title) {
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                             GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  std::optional<fs::path> chosen;
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(d), parent);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    GString name(gtk_file_chooser_get_filename(chooser));
    if (name) chosen = fs::path(name.get());
  }
  gtk_widget_destroy(d);
  return chosen;
}

// ---- the desktop portal's file chooser ------------------------------------------

// Whether a session bus is known without starting one (GLib would otherwise launch a
// bus of its own through the X server).
bool sessionBusKnown() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime != '\0' && fs::exists(fs::path(runtime) / "bus", ec);
}

bool portalPresent(GDBusConnection* bus) {
  constexpr const char* kName = "org.freedesktop.portal.Desktop";
  auto ask = [&](const char* method, GVariant* args, const GVariantType* type) {
    return GVariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", method, args, type,
                                                   G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  };
  if (auto r = ask("NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(r.get(), "(b)", &owned);
    if (owned) return true;
  }
  if (auto r = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
    GVariantPtr names(g_variant_get_child_value(r.get(), 0));
    gsize n = 0;
    const gchar** list = g_variant_get_strv(names.get(), &n);
    bool found = std::any_of(list, list + n, [&](const gchar* s) { return std::string_view(s) == kName; });
    g_free(list);
    return found;
  }
  return false;
}

// The wait's loop looks at the cancellable itself; its source only wakes the loop.
gboolean keepWaiting(GCancellable*, gpointer) { return G_SOURCE_CONTINUE; }

struct PortalAnswer {
  bool done = false;
  guint32 code = 2;
  std::optional<std::string> uri;
};

void onPortalResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  auto& answer = **static_cast<std::shared_ptr<PortalAnswer>*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &answer.code, &results);
  GVariantPtr owned(results);
  const gchar** uris = nullptr;
  if (g_variant_lookup(results, "uris", "^a&s", &uris)) {
    if (uris != nullptr && uris[0] != nullptr) answer.uri = uris[0];
    g_free(uris);
  }
  answer.done = true;
}

// The portal's OpenFile, waited for on this thread. nullopt when no portal answered
// (the toolkit's dialog is used then).
std::optional<FileChoice> portalChooseFile(const std::string& title, const std::string& parent,
                                           GCancellable* cancel) {
  if (!sessionBusKnown()) return std::nullopt;
  // A context of this thread's own, so that the answer is handled here.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  struct Pop {
    GMainContext* ctx;
    ~Pop() {
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    }
  } pop{ctx};

  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus || !portalPresent(bus.get())) return std::nullopt;

  static std::atomic<unsigned> counter{0};
  std::string token = fmt::format("orbivane{}_{}", getpid(), ++counter);
  std::string sender = g_dbus_connection_get_unique_name(bus.get()) + 1;  // without the ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  auto answer = std::make_shared<PortalAnswer>();
  auto subscribe = [&](const std::string& on) {
    return g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", on.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, onPortalResponse,
        new std::shared_ptr<PortalAnswer>(answer),
        [](gpointer p) { delete static_cast<std::shared_ptr<PortalAnswer>*>(p); });
  };
  // Subscribed before asking, so that a quick answer is not missed.
  guint sub = subscribe(path);

  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&opts, "{sv}", "accept_label", g_variant_new_string("选择"));
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.FileChooser", "OpenFile",
      g_variant_new("(ssa{sv})", parent.c_str(), title.c_str(), &opts), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &raw));
  GErrorPtr err(raw);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus.get(), sub);
    return std::nullopt;
  }
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  if (handle != nullptr && path != handle) {
    // An older portal names the request itself.
    g_dbus_connection_signal_unsubscribe(bus.get(), sub);
    path = handle;
    sub = subscribe(path);
  }

  // The portal going away ends the wait as well as the window closing.
  auto gone = std::make_shared<bool>(false);
  guint watch = g_bus_watch_name_on_connection(
      bus.get(), "org.freedesktop.portal.Desktop", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) {
        **static_cast<std::shared_ptr<bool>*>(data) = true;
      },
      new std::shared_ptr<bool>(gone), [](gpointer p) { delete static_cast<std::shared_ptr<bool>*>(p); });
  GSource* cancelled = nullptr;
  if (cancel != nullptr) {
    cancelled = g_cancellable_source_new(cancel);
    g_source_set_callback(cancelled, G_SOURCE_FUNC(keepWaiting), nullptr, nullptr);
    g_source_attach(cancelled, ctx);
  }
  while (!answer->done && !*gone && !(cancel != nullptr && g_cancellable_is_cancelled(cancel)))
    g_main_context_iteration(ctx, TRUE);
  if (cancelled != nullptr) {
    g_source_destroy(cancelled);
    g_source_unref(cancelled);
  }
  g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(bus.get(), sub);

  if (!answer->done) {
    // The window closed under the dialog: take it away too.
    GVariantPtr(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.portal.Desktop", path.c_str(),
                                            "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (*gone) return std::nullopt;
    return FileChoice(std::nullopt);
  }
  if (answer->code == 1) return FileChoice(std::nullopt);  // cancelled by the user
  if (answer->code != 0 || !answer->uri) return std::nullopt;
  GString file(g_filename_from_uri(answer->uri->c_str(), nullptr, nullptr));
  if (!file) return FileChoice(base::fail(base::Error("所选文件不在本机: " + *answer->uri)));
  return FileChoice(fs::path(file.get()));
}

FileChoice chooseFile(std::string_view title) {
  if (!Toolkit::get().ready()) return base::fail(base::Error("没有可用的图形界面，无法选择文件"));
  std::string t(title);
  if (!onToolkitThread()) {
    auto w = Toolkit::get().window();
    if (auto r = portalChooseFile(t, w ? w->handle() : std::string(), w ? w->closed() : nullptr)) return *r;
  }
  return onToolkit<FileChoice>([&](GtkWindow* parent) { return gtkChooseFile(parent, t); },
                               FileChoice(std::nullopt));
}

// ---- the window's signal handlers (GTK thread) ----------------------------------

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowState*>(data)->shutdown();
  return TRUE;  // Run() destroys the window itself
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (s->bridge == nullptr || value == nullptr || !jsc_value_is_string(value)) return;
  GString text(jsc_value_to_string(value));
  std::weak_ptr<WindowState> self = s->weak_from_this();
  s->bridge->handle(text.get(), [self](std::string reply) {
    if (auto st = self.lock()) st->send(std::move(reply));
  });
}

void onScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto state = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageFile* file = nullptr;
  if (state && uri.starts_with(kHome) && path != nullptr && state->files) file = state->files(path);
  if (file == nullptr) {
    GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "页面文件不存在: %s", path ? path : ""));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  // A copy: the view may read the body after the files have changed hands.
  GBytes* bytes = g_bytes_new(file->body.data(), file->body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->body.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(file->content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only the page's own addresses are shown in the window.
gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kHome)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const char* title = s->window ? gtk_window_get_title(s->window) : nullptr;
  bool yes = messageDialog(s->window, title ? title : "", webkit_script_dialog_get_message(dialog),
                           type == WEBKIT_SCRIPT_DIALOG_CONFIRM);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, yes);
  return TRUE;
}

// Back, forward, stop and reload mean nothing to this page.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
#ifdef NDEBUG
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
#endif
        webkit_context_menu_remove(menu, item);
        break;
      default: break;
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;
}

void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || s->shuttingDown) return;
  // A page that keeps crashing is reloaded with a pause, not in a tight loop.
  auto now = std::chrono::steady_clock::now();
  bool again = s->lastCrash != std::chrono::steady_clock::time_point{} &&
               now - s->lastCrash < std::chrono::seconds(10);
  s->lastCrash = now;
  if (s->reloadTimer != 0) return;
  s->reloadTimer = g_timeout_add(
      again ? 2000 : 0,
      [](gpointer p) {
        auto* st = static_cast<WindowState*>(p);
        st->reloadTimer = 0;
        if (st->view != nullptr) webkit_web_view_load_uri(st->view, kHome);
        return G_SOURCE_REMOVE;
      },
      s);
}

void onRealize(GtkWidget* widget, gpointer data) {
  GdkWindow* w = gtk_widget_get_window(widget);
  if (w != nullptr && GDK_IS_X11_WINDOW(w))
    static_cast<WindowState*>(data)->setHandle(fmt::format("x11:{:x}", gdk_x11_window_get_xid(w)));
}

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow() : state_(std::make_shared<WindowState>()) {}

  base::Result<void> Run(const WindowSettings& settings, Bridge& bridge, Hooks hooks) override {
    Toolkit& tk = Toolkit::get();
    if (!tk.ready()) return base::fail(base::Error("没有可用的图形界面，无法打开窗口"));
    if (onToolkitThread()) return base::fail(base::Error("窗口不能在对话框里打开"));
    if (!tk.claimWindow()) return base::fail(base::Error("每个进程只能打开一个窗口"));
    std::unique_lock use(tk.use());
    if (!g_main_context_acquire(g_main_context_default()))
      return base::fail(base::Error("界面线程已被占用，无法打开窗口"));

    WindowState& s = *state_;
    s.bridge = &bridge;
    s.hooks = std::move(hooks);
    s.files = settings.files;

    GdkRGBA background{settings.red / 255.0, settings.green / 255.0, settings.blue / 255.0,
                       settings.alpha / 255.0};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s.window = GTK_WINDOW(window);
    gtk_window_set_title(s.window, settings.title.c_str());
    gtk_window_set_default_size(s.window, settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.minWidth;
    geometry.min_height = settings.minHeight;
    gtk_window_set_geometry_hints(s.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", settings.red,
                                   settings.green, settings.blue, settings.alpha / 255.0);
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    setIcon(s.window, settings.files);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &s);
    g_signal_connect(window, "realize", G_CALLBACK(onRealize), &s);

    // Nothing of the page is kept on disk; its state lives in the program.
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(
        context.get(), kScheme, onScheme, new std::weak_ptr<WindowState>(state_),
        [](gpointer p) { delete static_cast<std::weak_ptr<WindowState>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    g_signal_connect(content.get(), (std::string("script-message-received::") + kHandler).c_str(),
                     G_CALLBACK(onScriptMessage), &s);
    webkit_user_content_manager_register_script_message_handler(content.get(), kHandler);

#ifdef NDEBUG
    constexpr gboolean kDevTools = FALSE;
#else
    constexpr gboolean kDevTools = TRUE;
#endif
    GObjectPtr<WebKitSettings> web(webkit_settings_new_with_settings(
        "enable-developer-extras", kDevTools, "enable-write-console-messages-to-stdout", kDevTools,
        "enable-back-forward-navigation-gestures", FALSE, "enable-html5-database", FALSE,
        "enable-html5-local-storage", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));

    GtkWidget* viewWidget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                content.get(), "settings", web.get(), nullptr));
    s.view = WEBKIT_WEB_VIEW(viewWidget);
    webkit_web_view_set_background_color(s.view, &background);
    g_signal_connect(viewWidget, "decide-policy", G_CALLBACK(onPolicy), &s);
    g_signal_connect(viewWidget, "script-dialog", G_CALLBACK(onScriptDialog), &s);
    g_signal_connect(viewWidget, "context-menu", G_CALLBACK(onContextMenu), &s);
    g_signal_connect(viewWidget, "web-process-terminated", G_CALLBACK(onWebProcessGone), &s);
    gtk_container_add(GTK_CONTAINER(window), viewWidget);

    std::weak_ptr<WindowState> weak = state_;
    bridge.onMark([weak](std::string_view mark) {
      if (mark != "ready") return;
      if (auto st = weak.lock())
        st->post([weak](GtkWindow* w) {
          auto s2 = weak.lock();
          if (w != nullptr && s2 && !s2->shuttingDown && s2->hooks.onReady) s2->hooks.onReady();
        });
    });
    auto subscription = bridge.subscribe([weak](std::string message) {
      if (auto st = weak.lock()) st->send(std::move(message));
    });

    s.loop = g_main_loop_new(g_main_context_default(), FALSE);
    s.open();
    tk.setWindow(state_);
    if (settings.hidden) {
      // Realised with its page loaded, mapped only when Raise() asks.
      gtk_widget_show(viewWidget);
      gtk_widget_realize(window);
    } else {
      gtk_widget_show_all(window);
    }
    webkit_web_view_load_uri(s.view, kHome);
    if (s.hooks.onStartup) s.hooks.onStartup();
    if (s.quitAsked) s.shutdown();
    if (!s.shuttingDown) g_main_loop_run(s.loop);
    s.shutdown();  // when the loop ended some other way

    // Late answers and events are dropped from here on.
    s.close();
    subscription.reset();
    tk.setWindow(nullptr);
    if (s.reloadTimer != 0) g_source_remove(std::exchange(s.reloadTimer, 0));
    g_signal_handlers_disconnect_by_data(content.get(), &s);
    webkit_user_content_manager_unregister_script_message_handler(content.get(), kHandler);
    g_signal_handlers_disconnect_by_data(viewWidget, &s);
    g_signal_handlers_disconnect_by_data(window, &s);
    s.view = nullptr;
    s.window = nullptr;
    s.bridge = nullptr;
    gtk_widget_destroy(window);
    g_main_loop_unref(std::exchange(s.loop, nullptr));
    settle();
    g_main_context_release(g_main_context_default());
    return {};
  }

  void Quit() override {
    state_->quitAsked = true;
    state_->post([s = std::weak_ptr<WindowState>(state_)](GtkWindow* w) {
      if (auto st = s.lock(); st && w != nullptr) st->shutdown();
    });
  }

  void Raise() override {
    state_->post([](GtkWindow* w) {
      if (w == nullptr) return;
      gtk_window_deiconify(w);
      guint32 when = GDK_CURRENT_TIME;
      // A real timestamp: window managers ignore activation without one.
      if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w)); g != nullptr && GDK_IS_X11_WINDOW(g))
        when = gdk_x11_get_server_time(g);
      gtk_window_present_with_time(w, when);
    });
  }

  FileChoice ChooseFile(std::string_view title) override { return chooseFile(title); }

 private:
  // The page's logo as the window's icon, when the image loaders can read it.
  static void setIcon(GtkWindow* window, const std::function<const PageFile*(std::string_view)>& files) {
    const PageFile* logo = files ? files("/logo.svg") : nullptr;
    if (logo == nullptr) return;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    gdk_pixbuf_loader_set_size(loader.get(), 128, 128);
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(logo->body.data()),
                                      logo->body.size(), nullptr) != FALSE;
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) != FALSE && ok;
    if (GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr)
      gtk_window_set_icon(window, icon);
  }

  std::shared_ptr<WindowState> state_;
};

bool askOnTerminal(std::string_view caption, std::string_view text) {
  std::cerr << caption << '\n' << text << " [y/N] " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  auto first = line.find_first_not_of(" \t\r");
  auto last = line.find_last_not_of(" \t\r");
  std::string answer = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return answer == "y" || answer == "yes";
}

}  // namespace

bool WindowAvailable() { return Toolkit::get().ready(); }

std::unique_ptr<Window> NewWindow() { return std::make_unique<GtkShellWindow>(); }

base::Result<std::optional<std::filesystem::path>> ChooseFile(std::string_view title) {
  return chooseFile(title);
}

void messageBox(std::string_view caption, std::string_view text) {
  if (!Toolkit::get().ready()) {
    std::cerr << caption << ": " << text << '\n' << std::flush;
    return;
  }
  onToolkit<bool>([&](GtkWindow* parent) { return messageDialog(parent, caption, text, false); }, false);
}

bool confirmYesNo(std::string_view caption, std::string_view text) {
  if (!Toolkit::get().ready()) return askOnTerminal(caption, text);
  return onToolkit<bool>([&](GtkWindow* parent) { return messageDialog(parent, caption, text, true); },
                         false);
}

}  // namespace orbivane::shell
