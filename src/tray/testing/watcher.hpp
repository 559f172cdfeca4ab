// The panel's side of the tray for tests: a private session bus and a
// StatusNotifierWatcher on it that records the items and calls them.
#pragma once

#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbivane::tray_testing {

using orbivane::testing::eventually;

// Runs a private D-Bus session daemon for a test and plays the desktop panel towards a tray item
// on it. SessionBus has to be up first, because Watcher connects to its address. A thread owned by
// Watcher runs a GLib main loop whose callbacks write registrations and signal names into vectors
// under a mutex. The test's thread reads copies of these and makes blocking calls to the item,
// addressed by the service string it registered with.
struct VariantUnref {
  // unique_ptr skips the deleter for a null pointer, so a null VariantPtr can stand for "no value"
  // without g_variant_unref ever seeing null.
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A private session bus for one test, listening in dir.
class SessionBus {
 public:
  // With dir /tmp/t the address is unix:path=/tmp/t/bus, and the daemon prints it followed by
  // ",guid=...". Waiting for the trailing comma therefore means the full address has appeared, and
  // clients can connect once the constructor returns.
  explicit SessionBus(const std::filesystem::path& dir)
      : address_("unix:path=" + (dir / "bus").string()),
        daemon_(
            {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_, "--print-address"}) {
    // It prints the address (with its guid) once it listens.
    if (!daemon_.wait_for_output(address_ + ","))
      throw std::runtime_error("dbus-daemon: " + daemon_.output());
  }
  ~SessionBus() {
    daemon_.signal(SIGTERM);
    daemon_.wait();
  }
  const std::string& address() const { return address_; }

 private:
  // Must stay declared before daemon_, whose initializer builds the command line from it.
  std::string address_;
  orbivane::testing::ChildProcess daemon_;
};

// GDBus checks incoming calls against this description, so the handlers only see what is listed
// here. The property names must match the strings compared in the static property(), and the
// interface must stay the first one, as it is registered through interfaces[0].
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// The panel's side: a StatusNotifierWatcher on its own connection and thread, which
// records what registers with it and counts the item's signals.
class Watcher {
 public:
  // sender is the caller's unique bus name as the bus reports it; service is the string the caller
  // passed, which item() later uses as the destination.
  struct Registration {
    std::string sender, service;
  };

  explicit Watcher(const std::string& address, bool hostRegistered = true) : hostRegistered_(hostRegistered) {
    std::promise<void> up;
    auto ready = up.get_future();
    // address is copied into the lambda, while the constructor's other locals are held by
    // reference. After up.set_value() the constructor may return, so the code following it uses
    // members only.
    thread_ = std::thread([&, address] {
      // GDBus delivers callbacks to the context that is thread-default when an object is
      // registered or a signal subscribed. The push must come before both, or loop_ would not
      // dispatch them.
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (bus_ != nullptr) {
        node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable table = {&Watcher::call, &Watcher::property, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &table, this,
                                          nullptr, nullptr);
        // The null filters match signals from any sender, path and interface, so signals() counts
        // purely by signal name.
        g_dbus_connection_signal_subscribe(bus_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &Watcher::signal, this, nullptr);
        // The name is requested after the object and the subscription exist, so an item that
        // reacts to the name appearing finds a watcher ready to answer.
        VariantPtr(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName",
                                               g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
      } else {
        g_error_free(err);
      }
      up.set_value();
      if (bus_ != nullptr) g_main_loop_run(loop_);
      if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_dbus_node_info_unref(node_);
      }
      g_main_context_pop_thread_default(ctx_);
    });
    ready.wait();
    if (bus_ == nullptr) throw std::runtime_error("watcher cannot connect");
  }

  // The thread uses both loop_ and ctx_ until it ends, so it is joined before either is released.
  ~Watcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  std::vector<Registration> registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  int signals(const std::string& name) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(signals_.begin(), signals_.end(), name));
  }

  // The registered item's service (waits for it).
  std::string item() {
    // Once the wait succeeds, the newest registration wins: after "a" and then "b" the result is
    // "b". If nothing registers in time the test is marked failed and the result is an empty
    // string.
    EXPECT_TRUE(eventually([&] { return !registrations().empty(); }));
    return registrations().empty() ? std::string() : registrations().back().service;
  }

  // A call on the bus; the reply, or the error's text.
  std::expected<VariantPtr, std::string> call(const std::string& dest, const char* path, const char* iface,
                                              const char* method, GVariant* params) {
    GError* err = nullptr;
    // Blocks the calling thread for up to 20 seconds while loop_ keeps running on its own. The
    // call takes over a floating params, so callers pass g_variant_new() results directly.
    // NO_AUTO_START makes a name without an owner an error instead of launching a service.
    GVariant* r = g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, &err);
    if (r == nullptr) {
      std::string text = err->message;
      g_error_free(err);
      return std::unexpected(text);
    }
    return VariantPtr(r);
  }

  VariantPtr property(const std::string& dest, const char* path, const char* iface, const char* name) {
    auto r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
    // gtest evaluates the streamed message only on failure, so r.error() is not touched when r
    // holds a value.
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
    if (!r) return nullptr;
    GVariant* v = nullptr;
    // Get wraps the value in a variant inside a tuple. "v" hands out a new reference to the inner
    // value, which stays valid after the reply is released.
    g_variant_get(r->get(), "(v)", &v);
    return VariantPtr(v);
  }
  VariantPtr item(const char* name) {
    return property(item(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
  }
  std::string itemString(const char* name) {
    VariantPtr v = item(name);
    if (!v) return "<none>";
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN))
      return g_variant_get_boolean(v.get()) ? "true" : "false";
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH))
      return g_variant_get_string(v.get(), nullptr);
    return g_variant_print(v.get(), TRUE);
  }
  std::string tooltipTitle() {
    VariantPtr v = item("ToolTip");
    if (!v) return "<none>";
    const char* title = nullptr;
    // Index 2 is the title, after the icon name and the pixmaps. "&s" borrows the text from v; the
    // returned std::string copies it before v is released.
    g_variant_get_child(v.get(), 2, "&s", &title);
    return title;
  }

  bool hasOwner(const std::string& name) {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                  g_variant_new("(s)", name.c_str()));
    // "b" writes a gboolean, which is an int, so a C++ bool must not be passed here. A failed call
    // leaves FALSE.
    gboolean owned = FALSE;
    if (r) g_variant_get(r->get(), "(b)", &owned);
    return owned != FALSE;
  }

  // The process behind a bus name (0 when unknown).
  unsigned pidOf(const std::string& name) {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()));
    guint32 pid = 0;
    if (r) g_variant_get(r->get(), "(u)", &pid);
    return pid;
  }

  std::expected<VariantPtr, std::string> activate() {
    return call(item(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  }

  std::expected<VariantPtr, std::string> menu(const char* method, GVariant* params) {
    return call(item(), "/MenuBar", "com.canonical.dbusmenu", method, params);
  }
  // click(3) sends (3, "clicked", <0>, 0): the entry's id, the event, then a placeholder for its
  // data and its timestamp.
  std::expected<VariantPtr, std::string> click(int id) {
    return menu("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

 private:
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // The strings are copied under the lock, which ends with this block. The reply goes out
      // afterwards, so an item that has its answer is already in registrations().
      std::lock_guard lock(self->mu_);
      self->registrations_.push_back({sender, service});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    const std::string_view p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->hostRegistered_);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // The list of registered items reads as empty whatever has registered; tests use
    // registrations() instead.
    return g_variant_new_strv(nullptr, 0);
  }
  static void signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                     gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    std::lock_guard lock(self->mu_);
    self->signals_.push_back(name);
  }

  const bool hostRegistered_;
  GMainContext* ctx_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
  // Written by the thread before up.set_value() and read by the test's thread after ready.wait(),
  // which orders the two without mu_.
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // Started in the constructor's body, when the members declared below it are already initialized.
  std::thread thread_;
  // Guards registrations_ and signals_, which the loop's thread appends to while the test reads.
  std::mutex mu_;
  std::vector<Registration> registrations_;
  std::vector<std::string> signals_;
};

}  // namespace orbivane::tray_testing
