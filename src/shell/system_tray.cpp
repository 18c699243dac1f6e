#include "shell/system_tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "shell/main_loop.hpp"

namespace qv::shell {

namespace {

// The watcher's name serves both as its bus name and as its interface name in the calls below.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The types here must match the variants that on_item_property returns. All properties are
// read-only, so the object is registered without a setter.
constexpr const char* kItemXml = R"xml(<node>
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
</node>)xml";

// dbusmenu labels take "_" as a mnemonic mark: a name shows as written only with it doubled.
std::string menu_label(const std::string& text) {
    // For example, "my_app" goes out as "my__app" and is drawn as "my_app".
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// IconPixmap wants ARGB32 in network byte order.
GVariant* pixmap_variant(const TrayPicture& picture) {
    // An empty picture gives an empty array rather than a zero-sized image; the overlay, attention
    // and tooltip pixmaps rely on this.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (!picture.rgba.empty()) {
        std::vector<uint8_t> argb(picture.rgba.size());
        // Alpha moves from last to first: the RGBA bytes 10 20 30 255 become 255 10 20 30. Writing
        // single bytes gives network order on any machine. The bound of i + 3 leaves out an
        // incomplete last pixel.
        for (size_t i = 0; i + 3 < argb.size(); i += 4) {
            argb[i] = picture.rgba[i + 3];
            argb[i + 1] = picture.rgba[i];
            argb[i + 2] = picture.rgba[i + 1];
            argb[i + 3] = picture.rgba[i + 2];
        }
        // The variant copies the bytes, so argb may go out of scope before the bus sends them.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(picture.width),
                              static_cast<gint32>(kTrayIconHeight), bytes);
    }
    return g_variant_builder_end(&b);
}

// The pixbuf does not copy the pixels it is given, so it gets a heap copy of its own, which its
// destroy callback deletes. Pointing it at picture.rgba would leave it dangling once set_icon
// replaces the picture. Rows are packed: a width of 22 gives a stride of 88 bytes.
GdkPixbuf* pixbuf_of(const TrayPicture& picture) {
    auto* copy = new std::vector<uint8_t>(picture.rgba);
    return gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
        static_cast<int>(kTrayIconHeight), static_cast<int>(picture.width * 4),
        [](guchar*, gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, copy);
}

// A menu object's item id, kept on the object and freed with it.
constexpr const char* kIdKey = "quorvane-item-id";

// Used for both dbusmenu items and GTK items, as both are GObjects. Tagging an object again
// deletes the earlier string.
void tag_with_id(gpointer object, const std::string& id) {
    g_object_set_data_full(G_OBJECT(object), kIdKey, new std::string(id),
                           [](gpointer p) { delete static_cast<std::string*>(p); });
}

// Returns null for an object without a tag; the pointer is owned by the object and must not
// outlive it.
const std::string* id_of(gpointer object) {
    return static_cast<const std::string*>(g_object_get_data(G_OBJECT(object), kIdKey));
}

// Must be constructed on the main thread, because the constructor records the current thread as
// the one on_main compares against.
class SystemTray final : public TrayIcon {
  public:
    SystemTray(const TrayPicture& picture, const TrayMenu& menu, TrayEvents events,
               std::chrono::milliseconds host_query_limit)
        : main_thread_(std::this_thread::get_id()),
          events_(std::move(events)),
          picture_(picture),
          menu_(menu),
          host_query_limit_(host_query_limit) {}

    Status build() {
        bool item = export_item();
        bool watched = item && watcher_running();
        if (!watched && !show_stand_in() && !item)
            return fail("cannot build the tray: neither a StatusNotifierItem nor a status icon");
        if (item) {
            // GLib reports the name's present state once after the watch begins, so a watcher that
            // was already running also reaches on_watcher_appeared, which registers the item.
            watch_id_ = g_bus_watch_name_on_connection(
                bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                on_watcher_vanished, this, nullptr);
            // Subscribes to all signals of the watcher's interface and path; on_watcher_signal
            // picks out the two that matter and checks the sender.
            host_signals_ = g_dbus_connection_signal_subscribe(
                bus_, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr);
        }
        return {};
    }

    bool shown() override {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (stand_in_ && gtk_status_icon_is_embedded(stand_in_)) return true;
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!item_with_watcher()) return false;
        // Asked afresh: a host may have gone without the watcher saying so. A watcher that does
        // not answer in time is taken at its last word; an error (the watcher has just gone, it
        // knows no such property) means no host.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, query_limit_ms(),
            nullptr, &error);
        // host_answer releases the reply. On a timeout neither branch runs, so host_registered_
        // keeps its earlier value and is returned below.
        if (reply)
            set_host(host_answer(reply));
        else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            set_host(false);
        g_clear_error(&error);
        return host_registered_;
    }

    // Capturing the picture by reference is sound because on_main does not return before the
    // closure has run.
    Status set_icon(const TrayPicture& picture) override {
        return on_main([this, &picture] {
            // Stored before the signal goes out: NewIcon carries no picture, and a host that
            // reacts to it reads IconPixmap, which is answered from picture_.
            picture_ = picture;
            if (object_id_)
                g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewIcon",
                                              nullptr, nullptr);
            // Updated even while hidden, because show_stand_in sets the picture only when it
            // creates the icon and would otherwise bring back an old one.
            if (stand_in_) {
                GdkPixbuf* pixbuf = pixbuf_of(picture_);
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gtk_status_icon_set_from_pixbuf(stand_in_, pixbuf);
                G_GNUC_END_IGNORE_DEPRECATIONS
                g_object_unref(pixbuf);
            }
            return Status{};
        });
    }

    Status set_menu(const TrayMenu& menu) override {
        return on_main([this, &menu] {
            menu_ = menu;
            if (menu_server_) install_menu();
            return Status{};
        });
    }

  private:
    // Runs fn on the main thread and waits for it there. After the loop has ended it never runs,
    // and the caller (the refresh thread) waits until the process ends.
    Status on_main(std::function<Status()> fn) {
        // On the main thread the closure must run directly: posting it and then waiting would
        // block the very loop that has to run it.
        if (std::this_thread::get_id() == main_thread_) return fn();
        // Shared between this frame and the posted closure, so the promise stays alive for
        // whichever of them finishes last.
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        post_to_main([fn = std::move(fn), done] { done->set_value(fn()); }, G_PRIORITY_DEFAULT);
        return result.get();
    }

    // --- the StatusNotifierItem ---

    bool export_item() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus_) {
            g_clear_error(&error);
            return false;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        static const GDBusInterfaceVTable vtable{on_item_method, on_item_property, nullptr, {}};
        // The object is registered before the name is requested, so a peer that sees the name
        // finds the item already there. The connection keeps its own reference to the interface
        // description, which lets the node be released below.
        object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0],
                                                       &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (!object_id_) {
            g_clear_error(&error);
            return false;
        }
        // Process 4242, for example, asks for "org.kde.StatusNotifierItem-4242-1".
        bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        // The bus answers this itself: no peer can hold the start-up up.
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        // Stays 0 when the call fails. D-Bus answers 1 when the caller has become the name's
        // primary owner, and any other result is treated as failure.
        guint32 owned = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &owned);
            g_variant_unref(reply);
        }
        g_clear_error(&error);
        if (owned != 1) {
            // Takes the object off the bus again and clears its id, since set_icon uses a non-zero
            // id as the sign that there is an item to signal for.
            g_dbus_connection_unregister_object(bus_, object_id_);
            object_id_ = 0;
            return false;
        }
        // Created only once the name is owned, so a failed export leaves menu_server_ null and
        // set_menu skips it.
        menu_server_ = dbusmenu_server_new(kMenuPath);
        install_menu();
        return true;
    }

    bool watcher_running() {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has;
    }

    static void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                               gpointer data) {
        auto* self = static_cast<SystemTray*>(data);
        // Every method is answered with an empty result before any handler runs, so the caller
        // does not wait for the handler. ContextMenu and Scroll get this reply and nothing more.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // The host shows the menu itself (ItemIsMenu is false and Menu names it).
        std::string name = method;
        if (name == "Activate")
            self->events_.icon(
                {TrayIconEventKind::Click, TrayMouseButton::Left, TrayButtonState::Up});
        else if (name == "SecondaryActivate")
            self->events_.icon(
                {TrayIconEventKind::Click, TrayMouseButton::Middle, TrayButtonState::Up});
    }

    // Reads picture_ at the time of the request, so a host sees the picture set last.
    static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* property, GError**, gpointer data) {
        auto* self = static_cast<SystemTray*>(data);
        std::string name = property;
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(kTrayId);
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconPixmap") return pixmap_variant(self->picture_);
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
            return pixmap_variant(TrayPicture{});
        // No tooltip and no title.
        if (name == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant({}), "", "");
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path(kMenuPath);
        // Reached by the remaining string properties, such as Title and IconName. A new property
        // of another type needs a branch above, or its answer would not match the type declared in
        // kItemXml.
        return g_variant_new_string("");
    }

    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                    gpointer data) {
        auto* self = static_cast<SystemTray*>(data);
        // The unique name, not the well-known one, is kept: it changes when the watcher restarts,
        // which is how late answers from the old one are recognised.
        self->watcher_owner_ = owner;
        // Avoids registering twice with the same watcher process.
        if (self->registered_with_ == owner) return;
        // A watcher that started or restarted: the item registers with it.
        g_dbus_connection_call(bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->bus_name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered,
                               new std::pair<SystemTray*, std::string>(self, owner));
    }

    // Takes back ownership of the pair allocated for the call, which carries the name of the
    // watcher that was asked.
    static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::pair<SystemTray*, std::string>> call(
            static_cast<std::pair<SystemTray*, std::string>*>(data));
        SystemTray* self = call->first;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (!reply) {
            // Refused: the stand-in shows the tray instead.
            g_clear_error(&error);
            // Any error counts as a refusal, a timeout included. It binds only this unique name,
            // so a watcher started later is asked afresh.
            self->refused_by_ = call->second;
            self->show_stand_in();
            return;
        }
        g_variant_unref(reply);
        self->registered_with_ = call->second;
        // Taken: whether anything draws it is the host's business.
        self->query_host();
    }

    // Also runs at start-up when no watcher is there. Clearing the owner makes item_with_watcher
    // false and causes pending host answers to be dropped; clearing registered_with_ lets the next
    // watcher take the item.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<SystemTray*>(data);
        self->watcher_owner_.clear();
        self->registered_with_.clear();
        self->host_registered_ = false;
        self->show_stand_in();
    }

    // --- the watcher's word on a tray host ---

    bool item_with_watcher() const {
        // Does not wait for the registration to be confirmed. If ":1.40" refused the item, this is
        // false while ":1.40" owns the name and true again once ":1.52" does.
        return !watcher_owner_.empty() && refused_by_ != watcher_owner_;
    }

    int query_limit_ms() const { return static_cast<int>(host_query_limit_.count()); }

    static GVariant* host_question() {
        return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered");
    }

    // Takes the reply; a reply that is not a boolean counts as no host.
    static bool host_answer(GVariant* reply) {
        // Both the unpacked value and the reply are released here, so callers must not use the
        // reply afterwards. The property arrives as a variant of unknown content, hence the type
        // check before the boolean is read.
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        bool registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return registered;
    }

    // Without a host nothing draws the item: the stand-in shows the tray instead.
    void set_host(bool registered) {
        host_registered_ = registered;
        if (registered && item_with_watcher())
            hide_stand_in();
        else
            show_stand_in();
    }

    // The asynchronous counterpart of the question in shown, used from callbacks so that the main
    // loop is not held up.
    void query_host() {
        if (!item_with_watcher()) return;
        g_dbus_connection_call(
            bus_, watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, query_limit_ms(),
            nullptr, on_host_answer, new std::pair<SystemTray*, std::string>(this, watcher_owner_));
    }

    static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::pair<SystemTray*, std::string>> call(
            static_cast<std::pair<SystemTray*, std::string>*>(data));
        SystemTray* self = call->first;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        // A failed call, even a timeout, counts as no host here, whereas shown keeps the last
        // known answer on a timeout.
        bool registered = reply && host_answer(reply);
        // An answer of a watcher that has gone since says nothing about the one there now.
        if (self->watcher_owner_ == call->second) self->set_host(registered);
    }

    // A host that comes or goes: ask again.
    static void on_watcher_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                  const gchar* member, GVariant*, gpointer data) {
        auto* self = static_cast<SystemTray*>(data);
        std::string name = member;
        if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered")
            return;
        // Signals carry the sender's unique name, so this drops any from a process that is not the
        // current watcher. The host is queried rather than inferred from the signal's name: when
        // one of two hosts leaves, the other still draws the item.
        if (sender && self->watcher_owner_ == sender) self->query_host();
    }

    // --- the menu over dbusmenu ---

    void install_menu() {
        // Builds a whole new tree each time instead of editing the old one. The server takes its
        // own reference to the root, so the local one is dropped.
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        append_entries(root, menu_);
        // Replacing the root publishes the new layout (LayoutUpdated).
        dbusmenu_server_set_root(menu_server_, root);
        g_object_unref(root);
    }

    void append_entries(DbusmenuMenuitem* parent, const TrayMenu& entries) {
        // Recurses for submenus. Each parent keeps a reference to its appended children, so the
        // local reference is released at the end of each round.
        for (const auto& e : entries) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            if (e.kind == TrayMenuEntry::Kind::Separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                               DBUSMENU_CLIENT_TYPES_SEPARATOR);
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                               menu_label(e.label).c_str());
                dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                    e.enabled);
            }
            if (e.kind == TrayMenuEntry::Kind::Submenu) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                               DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
                append_entries(item, e.children);
            }
            // Entries without an id get no handler, so activating them reports nothing.
            if (!e.id.empty()) {
                tag_with_id(item, e.id);
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                 G_CALLBACK(on_dbusmenu_item), this);
            }
            dbusmenu_menuitem_child_append(parent, item);
            g_object_unref(item);
        }
    }

    static void on_dbusmenu_item(DbusmenuMenuitem* item, guint, gpointer data) {
        if (const std::string* id = id_of(item)) static_cast<SystemTray*>(data)->events_.menu(*id);
    }

    // --- the stand-in ---

    bool show_stand_in() {
        // Creates the icon on first need and connects its signals once; later calls just make it
        // visible. Returns false only if the icon could not be created.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (!stand_in_) {
            GdkPixbuf* pixbuf = pixbuf_of(picture_);
            stand_in_ = gtk_status_icon_new_from_pixbuf(pixbuf);
            g_object_unref(pixbuf);
            if (!stand_in_) return false;
            g_signal_connect(stand_in_, "activate", G_CALLBACK(on_stand_in_activate), this);
            g_signal_connect(stand_in_, "popup-menu", G_CALLBACK(on_stand_in_popup), this);
        }
        gtk_status_icon_set_visible(stand_in_, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        return true;
    }

    // Hidden rather than destroyed, so its picture and signal handlers are kept for the next time.
    void hide_stand_in() {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (stand_in_) gtk_status_icon_set_visible(stand_in_, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // Sends the same left-click event as the item's Activate, so the receiver need not know which
    // front end was clicked.
    static void on_stand_in_activate(GtkStatusIcon*, gpointer data) {
        static_cast<SystemTray*>(data)->events_.icon(
            {TrayIconEventKind::Click, TrayMouseButton::Left, TrayButtonState::Up});
    }

    static void on_stand_in_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
        auto* self = static_cast<SystemTray*>(data);
        // The last popup stays allocated until the next one replaces it, so at most one exists.
        if (self->popup_) gtk_widget_destroy(self->popup_);
        // A new menu belongs to its own toplevel window, which the destroy above releases.
        self->popup_ = self->gtk_menu(self->menu_);
        gtk_widget_show_all(self->popup_);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(self->popup_), nullptr, nullptr, gtk_status_icon_position_menu,
                       icon, button, time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // Mirrors append_entries for GTK. Labels are passed as written, because
    // gtk_menu_item_new_with_label does not treat an underscore as a mnemonic. New widgets start
    // with a floating reference that their container takes over, so nothing is released here.
    GtkWidget* gtk_menu(const TrayMenu& entries) {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& e : entries) {
            GtkWidget* item = e.kind == TrayMenuEntry::Kind::Separator
                                  ? gtk_separator_menu_item_new()
                                  : gtk_menu_item_new_with_label(e.label.c_str());
            gtk_widget_set_sensitive(item, e.enabled);
            if (e.kind == TrayMenuEntry::Kind::Submenu)
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu(e.children));
            if (!e.id.empty()) {
                tag_with_id(item, e.id);
                g_signal_connect(item, "activate", G_CALLBACK(on_gtk_item), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        return menu;
    }

    static void on_gtk_item(GtkMenuItem* item, gpointer data) {
        if (const std::string* id = id_of(item)) static_cast<SystemTray*>(data)->events_.menu(*id);
    }

    std::thread::id main_thread_;
    TrayEvents events_;
    TrayPicture picture_;
    TrayMenu menu_;
    GDBusConnection* bus_ = nullptr;
    // Zero means that no item is exported.
    guint object_id_ = 0;
    guint watch_id_ = 0;
    guint host_signals_ = 0;
    std::string bus_name_;
    // The watcher's unique name while one runs, the one that took the item, the one that refused
    // it, and what it last said about a host.
    std::string watcher_owner_;
    // Empty until a watcher has accepted the item, and again after the watcher vanishes.
    std::string registered_with_;
    std::string refused_by_;
    bool host_registered_ = false;
    std::chrono::milliseconds host_query_limit_;
    DbusmenuServer* menu_server_ = nullptr;
    GtkStatusIcon* stand_in_ = nullptr;
    GtkWidget* popup_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> build_system_tray(const TrayPicture& picture,
                                                    const TrayMenu& menu, TrayEvents events,
                                                    std::chrono::milliseconds host_query_limit) {
    // On the heap before build runs, since build gives its address to GLib callbacks. When build
    // fails there is no item, so neither the name watch nor the signal subscription was made and
    // the object can be dropped.
    auto tray = std::make_shared<SystemTray>(picture, menu, std::move(events), host_query_limit);
    if (auto built = tray->build(); !built) return fail(built.error());
    return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace qv::shell
