// The icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, on a private
// connection to the session bus (closing it takes the item off the bus at once).
#include "tray/linux_internal.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/core.h>

namespace orbivane::tray::detail {

namespace {

// Serves both as the watcher's bus name and as the name of its interface.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
// Limits each call on its own. Start-up makes three blocking calls in turn (host check, name
// request, registration), so together they can hold up the start for about 15 seconds when nobody
// answers.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming calls against this description before it runs a handler, so the handlers
// unpack their arguments without testing the types. A method or property added to a handler must
// also be declared here, or it will not be reached.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Needs no null test, because unique_ptr does not call its deleter for a null pointer.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
// Expects a reference of its own: a floating variant, fresh from a g_variant_new call, must be
// sunk before it is put into a VariantPtr.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string message(const GError* e) { return e != nullptr && e->message != nullptr ? e->message : "?"; }

// The result is floating, so whichever container or reply it is put into takes it over. An empty
// list still gives a correctly typed empty array, because the builder is told the full type.
GVariant* pixmaps(const std::vector<Pixmap>& list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const Pixmap& p : list) {
    // Copies the bytes, so the variant does not depend on the life of the list.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

bool wanted(GVariant* names, const char* name) {
  // An empty list of names asks for all properties.
  if (g_variant_n_children(names) == 0) return true;
  GVariantIter it;
  g_variant_iter_init(&it, names);
  const char* n = nullptr;
  // "&s" lends a pointer into names, so nothing is freed in the loop or on the early return.
  while (g_variant_iter_next(&it, "&s", &n)) {
    if (g_strcmp0(n, name) == 0) return true;
  }
  return false;
}

// dbusmenu labels take "_" for the access key that follows; the status is shown as it is.
std::string menuLabel(const std::string& text) {
  std::string out;
  // Going byte by byte is fine in UTF-8, since no byte of a multi-byte character equals '_'.
  // "my_host" becomes "my__host", which a menu shows with one underscore.
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Gives only what differs from the dbusmenu defaults, filtered by names. The title entry yields
// its label and enabled = false, the exit entry just its label, and a separator just its type.
GVariant* itemProperties(const MenuItem& item, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (item.separator) {
    if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else if (wanted(names, "label")) {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menuLabel(item.label).c_str()));
  }
  if (!item.enabled && wanted(names, "enabled"))
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(FALSE));
  return g_variant_builder_end(&b);
}

// With no children to infer it from, the element type must be given. The entries have no submenus,
// so each one gets this empty list.
GVariant* emptyChildren() { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); }

// One exported item with its menu. It takes over the references to bus and node and releases them
// in the destructor, while host is only borrowed and must outlive it. GDBus calls the static
// handlers with this object as data, on the context that was the thread's default in Start. Each
// request for the menu builds it anew from the host; only the title last handed out and the
// revision are remembered.
class SniItem final : public Frontend {
 public:
  SniItem(Host& host, GDBusConnection* bus, GDBusNodeInfo* node, std::string name)
      : host_(host), bus_(bus), node_(node), name_(std::move(name)), icons_(IconPixmaps()) {}

  ~SniItem() override {
    // Also runs after a Start that failed halfway, where an id of 0 marks what was not registered.
    // The handlers carry a pointer to this object, so they are removed before anything else goes.
    if (watchSub_ != 0) g_dbus_connection_signal_unsubscribe(bus_, watchSub_);
    if (itemReg_ != 0) g_dbus_connection_unregister_object(bus_, itemReg_);
    if (menuReg_ != 0) g_dbus_connection_unregister_object(bus_, menuReg_);
    // The answer to the exit entry's click is still on its way.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    // The flush must come first, as closing ends all sending on this connection.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node_);
  }

  // The order matters: the objects are exported before the name is requested, and the name is
  // owned before the watcher hears of it, so whoever follows the name finds the item there. On
  // failure the destructor undoes the steps already taken.
  base::Result<void> Start() {
    GError* err = nullptr;
    // The null entry is the property setter; the properties are declared read-only, so none is
    // needed.
    static const GDBusInterfaceVTable itemTable = {&SniItem::itemCall, &SniItem::itemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable = {&SniItem::menuCall, &SniItem::menuProperty, nullptr, {}};
    itemReg_ = g_dbus_connection_register_object(bus_, kItemPath,
                                                 g_dbus_node_info_lookup_interface(node_, kItemIface),
                                                 &itemTable, this, nullptr, &err);
    if (itemReg_ != 0) {
      menuReg_ = g_dbus_connection_register_object(bus_, kMenuPath,
                                                   g_dbus_node_info_lookup_interface(node_, kMenuIface),
                                                   &menuTable, this, nullptr, &err);
    }
    // Covers both registrations, since the second is tried only when the first worked.
    if (err != nullptr) {
      ErrorPtr owned(err);
      return base::fail(base::errorf("导出托盘对象失败: {}", message(err)));
    }

    VariantPtr reply(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name_.c_str(), 4u),  // do not queue
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err));
    if (!reply) {
      ErrorPtr owned(err);
      return base::fail(base::errorf("申请总线名 {} 失败: {}", name_, message(err)));
    }
    guint32 code = 0;
    g_variant_get(reply.get(), "(u)", &code);
    // With queueing refused, 1 means that the name is now ours. Any other answer is reported as an
    // occupied name.
    if (code != 1) return base::fail(base::errorf("总线名 {} 已被占用", name_));

    if (auto r = registerWithWatcher(); !r) return r;

    // A panel that restarts brings a new watcher, which knows nothing of us.
    watchSub_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kWatcher, G_DBUS_SIGNAL_FLAGS_NONE, &SniItem::watcherChanged, this, nullptr);
    return {};
  }

  // The signal carries no text: the host answers it by reading ToolTip, which fetches the latest
  // tip. The menu is announced too, because its title shows the status, which may have changed
  // along with the tip.
  void TipChanged() override {
    emit(kItemPath, kItemIface, "NewToolTip", nullptr);
    layoutChanged();
  }

 private:
  // The blocking registration of the start. Its failure makes Start fail, after which the caller
  // can turn to another kind of icon.
  base::Result<void> registerWithWatcher() {
    GError* err = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err));
    if (!reply) {
      ErrorPtr owned(err);
      return base::fail(base::errorf("向 StatusNotifierWatcher 注册失败: {}", message(err)));
    }
    return {};
  }

  static void watcherChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* params, gpointer data) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
    // An empty new owner means that the watcher left, and there is nobody to register with. A
    // panel restart can arrive as two signals, first with an empty new owner and then with a name
    // such as ":1.57"; only the second one registers.
    if (newOwner == nullptr || *newOwner == '\0') return;
    auto* self = static_cast<SniItem*>(data);
    // Sent without waiting, so that a slow watcher does not hold up the icon's thread. The outcome
    // is not looked at.
    g_dbus_connection_call(self->bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  void emit(const char* path, const char* iface, const char* signal, GVariant* params) {
    // The null destination makes it a broadcast. A floating params is consumed, and null stands
    // for a signal without arguments.
    g_dbus_connection_emit_signal(bus_, nullptr, path, iface, signal, params, nullptr);
  }

  void layoutChanged() {
    // Raised before the signal, so that a GetLayout made in response returns the announced
    // revision or a later one. The first change announces (2, 0), where 0 is the root, meaning the
    // whole menu.
    ++revision_;
    emit(kMenuPath, kMenuIface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  }

  // ---- org.kde.StatusNotifierItem ----

  static void itemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant*, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<SniItem*>(data);
    const std::string_view m = method;
    // Answers each of the four methods alike, as none of them returns a value. The call is used up
    // here and must not be touched again.
    g_dbus_method_invocation_return_value(call, nullptr);
    // The answer goes out first: the status box blocks this thread until it is closed.
    if (m == "Activate" || m == "SecondaryActivate") self->host_.Activate();
    // ContextMenu: the host shows our dbusmenu; Scroll means nothing here.
  }

  // Hands back a floating value that GDBus takes over, or null with error set. ToolTip is read
  // from the host at each request, whereas the icon was drawn once in the constructor.
  static GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<SniItem*>(data);
    const std::string_view p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("orbivane");
    if (p == "Title") return g_variant_new_string("Orbivane");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // No themed name: the drawn pixmaps are the icon wherever the program is installed.
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName" ||
        p == "IconThemePath")
      return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps(self->icons_);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps({});
    if (p == "ToolTip") {
      const std::string tip = self->host_.Tip();
      // The fields are icon name, pixmaps, title and text; the tip goes out as the title. CutTip
      // has already made it valid UTF-8, which a D-Bus string must be.
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), tip.c_str(), "");
    }
    // Tells the panel that a plain click should call Activate instead of opening the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return nullptr;
  }

  // ---- com.canonical.dbusmenu ----

  GVariant* layoutNode(const MenuItem& item, GVariant* names) {
    // The "@" parts take ready-made variants and consume their floating references, so there is
    // nothing to release here.
    return g_variant_new("(i@a{sv}@av)", item.id, itemProperties(item, names), emptyChildren());
  }

  // Builds the reply to GetLayout: the revision and one node, either the root (parent 0) with its
  // entries or a single entry. For parent 0 and depth -1 a first reply is revision 1 and root 0
  // with six children.
  GVariant* layout(int parent, int depth, GVariant* names, GError** error) {
    const std::vector<MenuItem> items = host_.Menu();
    // The title is always the first entry, and the list is never empty. It is kept as the host
    // gave it, without doubled underscores, because refresh compares it with an equally raw label.
    lastTitle_ = items.front().label;
    // An entry has no children, so depth makes no difference for it.
    if (parent != 0) {
      for (const MenuItem& item : items) {
        if (item.id == parent) return g_variant_new("(u@(ia{sv}av))", revision_, layoutNode(item, names));
      }
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d", parent);
      return nullptr;
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 asks for the root alone. The menu has one level, so 1 and -1 both give all of it.
    if (depth != 0) {
      for (const MenuItem& item : items) g_variant_builder_add(&children, "v", layoutNode(item, names));
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    // This property is what marks the root as a node with children to show.
    if (wanted(names, "children-display"))
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(i@a{sv}@av))", revision_, 0, g_variant_builder_end(&props),
                         g_variant_builder_end(&children));
  }

  // Walks the menu and not the ids, so the answer is in menu order, a repeated id counts once and
  // an unknown one is left out: [103, 103, 7] gives one entry, for 103.
  GVariant* groupProperties(GVariant* ids, GVariant* names) {
    const std::vector<MenuItem> items = host_.Menu();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (const MenuItem& item : items) {
      // An empty list of ids asks for the whole menu.
      bool asked = g_variant_n_children(ids) == 0;
      for (gsize i = 0; !asked && i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        asked = id == item.id;
      }
      if (asked) g_variant_builder_add(&b, "(i@a{sv})", item.id, itemProperties(item, names));
    }
    return g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b));
  }

  bool known(int id) {
    // 0 is the root, which the protocol addresses like an entry although the host's menu does not
    // contain it.
    if (id == 0) return true;
    for (const MenuItem& item : host_.Menu()) {
      if (item.id == id) return true;
    }
    return false;
  }

  // Whether the menu shown from now on differs from the last one handed out.
  bool refresh() {
    // The title is the only entry whose text can change, so comparing it is enough. The new title
    // is not stored here but in layout, so the answer stays true until the panel has fetched the
    // menu. Before the first fetch lastTitle_ is empty, which no title is, so that also counts as
    // a change.
    if (host_.Menu().front().label == lastTitle_) return false;
    layoutChanged();
    return true;
  }

  // Serves the whole menu interface. Each path answers the call exactly once, and a click is acted
  // on only after its answer, since the action may block this thread or end the loop.
  static void menuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<SniItem*>(data);
    const std::string_view m = method;
    GError* err = nullptr;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      // "@as" hands out a new reference, which is released on both ways out of this branch.
      VariantPtr owned(names);
      GVariant* reply = self->layout(parent, depth, names, &err);
      if (reply == nullptr) {
        // Takes over err as well as the call, so neither is freed here.
        g_dbus_method_invocation_take_error(call, err);
        return;
      }
      g_dbus_method_invocation_return_value(call, reply);
    } else if (m == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      VariantPtr ownedIds(ids), ownedNames(names);
      g_dbus_method_invocation_return_value(call, self->groupProperties(ids, names));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      for (const MenuItem& item : self->host_.Menu()) {
        if (item.id != id) continue;
        // An empty name list makes itemProperties return all it has. Both variants are sunk,
        // because VariantPtr needs a reference of its own.
        VariantPtr all(g_variant_ref_sink(g_variant_new_strv(nullptr, 0)));
        VariantPtr props(g_variant_ref_sink(itemProperties(item, all.get())));
        // The lookup takes the value out of its box and adds a reference. "(v)" boxes it again
        // with another one, so ours is dropped after the answer.
        if (GVariant* v = g_variant_lookup_value(props.get(), name, nullptr)) {
          g_dbus_method_invocation_return_value(call, g_variant_new("(v)", v));
          g_variant_unref(v);
          return;
        }
      }
      // Reached for an unknown id and also for a property that itemProperties leaves out, such as
      // "enabled" of the exit entry.
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s of %d", name, id);
    } else if (m == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      // "&s" borrows from params; the null pointers skip the event's data and timestamp.
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!self->known(id)) {
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "unknown menu item %d", id);
        return;
      }
      // Worked out before the answer, because event points into the call's parameters, which may
      // be gone once the call is answered.
      const bool clicked = g_strcmp0(event, "clicked") == 0;
      g_dbus_method_invocation_return_value(call, nullptr);
      // Other events are accepted and have no effect.
      if (clicked) self->host_.Choose(id);
    } else if (m == "EventGroup") {
      GVariantIter* it = nullptr;
      // Allocates the iterator, which is why it is freed after the loop.
      g_variant_get(params, "(a(isvu))", &it);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Clicks are gathered first and carried out after the answer, in the order they came. With
      // 102 "clicked", 7 "clicked" and 103 "opened" the answer lists 7 as unknown, and only 102 is
      // then chosen.
      std::vector<int> chosen;
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_next(it, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!self->known(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (g_strcmp0(event, "clicked") == 0) {
          chosen.push_back(id);
        }
      }
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (int c : chosen) self->host_.Choose(c);
    } else if (m == "AboutToShow") {
      // On a change the LayoutUpdated signal is sent before this answer. The id is not looked at,
      // because the entries have no submenus that could change by themselves.
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", self->refresh()));
    } else if (m == "AboutToShowGroup") {
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // The whole menu is refreshed at once, so the update names the root whichever ids were asked
      // for.
      if (self->refresh()) g_variant_builder_add(&updates, "i", 0);
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "unknown method %s", method);
    }
  }

  // Constants only, so unlike itemProperty it has no use for the object behind data.
  static GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError** error, gpointer) {
    const std::string_view p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    // A null result must come with an error, which GDBus sends to the caller.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return nullptr;
  }

  // Borrowed; its Tip, Menu, Activate and Choose are called from the handlers, on the icon's
  // thread.
  Host& host_;
  // Owned, like node_: the destructor closes the connection and drops both references.
  GDBusConnection* const bus_;
  GDBusNodeInfo* const node_;
  // The bus name requested in Start and given to the watcher, again at each new registration.
  const std::string name_;
  const std::vector<Pixmap> icons_;
  // 0 means not registered, which the destructor relies on.
  guint itemReg_ = 0, menuReg_ = 0, watchSub_ = 0;
  guint32 revision_ = 1;
  // The title in the layout last handed out; written by layout and compared by refresh.
  std::string lastTitle_;
};

// Whether a watcher with a host that shows items is on the bus.
base::Result<void> checkWatcher(GDBusConnection* bus) {
  GError* err = nullptr;
  // The call must not start a watcher through bus activation, since it only asks whether one is
  // running.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err));
  if (!reply) {
    ErrorPtr owned(err);
    return base::fail(base::errorf("没有 StatusNotifierWatcher ({})", message(err)));
  }
  // The reply is a tuple holding a variant, so the boolean lies two steps down.
  VariantPtr value(g_variant_get_child_value(reply.get(), 0));
  VariantPtr inner(g_variant_get_variant(value.get()));
  // The type is tested first, because g_variant_get_boolean may only be used on a boolean. A
  // watcher without a host would accept the item but nobody would draw it, so that counts as a
  // failure too.
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(inner.get()))
    return base::fail(base::Error("StatusNotifierWatcher 没有登记托盘宿主"));
  return {};
}

}  // namespace

// Connects, checks for a watcher with a host, then exports and registers the item. The context
// argument is not used: the callbacks go to the thread's default context, so the caller must have
// pushed its own before this call. On failure the connection is closed again, which leaves nothing
// on the bus when the caller tries another icon.
base::Result<std::unique_ptr<Frontend>> StartSni(Host& host, GMainContext*, int serial) {
  GError* err = nullptr;
  // Our own connection rather than the process's shared one: it lives and dies with the
  // icon and its thread, and closing it removes the item from the bus.
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    ErrorPtr owned(err);
    return base::fail(base::errorf("没有会话总线 ({})", message(err)));
  }
  // A plain peer connection would not do: the second flag makes GDBus greet the bus and obtain a
  // unique name, without which the bus takes no calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (bus == nullptr) {
    ErrorPtr owned(err);
    return base::fail(base::errorf("连接会话总线失败 ({})", message(err)));
  }
  // Losing the session bus must not end the whole process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Asked before anything is exported, so only the connection has to be undone here. Later
  // failures are left to the item's destructor.
  if (auto r = checkWatcher(bus); !r) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return base::fail(r.error());
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Takes over bus and node. The name joins process id and serial, so the second icon of process
  // 4321 is "org.kde.StatusNotifierItem-4321-2" and does not clash with the first.
  auto item = std::make_unique<SniItem>(host, bus, node,
                                        fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), serial));
  // Leaving here destroys the item, and with it whatever Start had registered and the connection.
  if (auto r = item->Start(); !r) return base::fail(r.error());
  return std::unique_ptr<Frontend>(std::move(item));
}

}  // namespace orbivane::tray::detail
