/*
 * Plays the desktop's end of the session bus for the end-to-end tests, on top of GDBus. Each fake
 * and the tray host owns a BusThread: setup and teardown go through run() onto that thread, and
 * incoming method calls and signals are then dispatched there, where the handlers store what they
 * receive under a mutex. The test's thread reads that state under the same mutex, or waits on
 * Recorder's condition variable until enough has arrived. Outgoing calls block the calling thread
 * and come back as a Result. The functions at the end turn a menu layout into forms a test can
 * compare, print or search.
 */
#include "e2e/session_bus.hpp"

#include <algorithm>
#include <future>

namespace qv::e2e {

namespace {

// GDBus checks incoming calls against this description before on_method or on_property sees them,
// so a member has to be listed here as well as handled there.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// The input types of Notify, in this order, are what the format string in on_method unpacks; a
// change to one needs the same change to the other.
constexpr const char* kNotificationsXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Takes over the error and frees it, so the text is copied out first and the caller must not touch
// its own pointer afterwards. A null error gives a fixed text.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Registers from inside run() because GDBus calls an object's handlers in the main context that
// was the thread default at registration. Only the first interface of the XML is exported. The
// returned id is what the destructors unregister with.
guint export_object(BusThread& thread, const char* xml, const char* path,
                    const GDBusInterfaceVTable* vtable, gpointer data) {
    guint id = 0;
    thread.run([&] {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        id = g_dbus_connection_register_object(thread.bus(), path, node->interfaces[0], vtable,
                                               data, nullptr, nullptr);
        g_dbus_node_info_unref(node);
    });
    return id;
}

// Blocks the calling thread for up to 5000 ms. A floating args is consumed by the call, so callers
// build it inline and never free it. On success the caller owns the reply and must unref it; on
// failure there is only the error text.
Result<GVariant*> call(GDBusConnection* bus, const std::string& dest, const std::string& path,
                       const char* iface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return fail(error_text(error));
    return reply;
}

// Unpacks one (id, properties, children) node and recurses into its children, each of which
// arrives wrapped in a variant. A property missing from the dictionary leaves the LayoutEntry
// default, so an entry without "enabled" counts as enabled.
LayoutEntry read_entry(GVariant* v) {
    LayoutEntry e;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ formats hand out new references, which are released at the end. The iterators hold no
    // reference of their own, so both containers must outlive the loops.
    g_variant_get(v, "(i@a{sv}@av)", &e.id, &props, &children);
    GVariantIter it;
    const char* key;
    GVariant* value;
    g_variant_iter_init(&it, props);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        // The key is borrowed from the dictionary, while the value is a new reference that each
        // pass must drop after copying what it needs.
        std::string k = key;
        if (k == "type") e.type = g_variant_get_string(value, nullptr);
        if (k == "label") e.label = g_variant_get_string(value, nullptr);
        if (k == "enabled") e.enabled = g_variant_get_boolean(value);
        if (k == "children-display") e.children_display = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    GVariantIter kids;
    g_variant_iter_init(&kids, children);
    GVariant* child;
    while (g_variant_iter_next(&kids, "v", &child)) {
        e.children.push_back(read_entry(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return e;
}

// Turns each pair of underscores into one and keeps a single underscore: "api__v2" becomes
// "api_v2", and "a___b" becomes "a__b", because the third underscore has no partner.
std::string unescape(const std::string& label) {
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        out += label[i];
        if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') ++i;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

BusThread::BusThread() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return;
    }
    // A connection made from the address is separate from the process's shared one, so each
    // BusThread has its own unique name on the bus. The message-bus flag makes GDBus do the Hello
    // exchange that obtains it. If connecting fails, bus_ stays null, which ok() reports.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, &running] {
        // As the thread default, this context receives the calls and signals for whatever is
        // registered or subscribed inside run().
        g_main_context_push_thread_default(context_);
        g_main_context_invoke(
            context_,
            [](gpointer p) -> gboolean {
                static_cast<std::promise<void>*>(p)->set_value();
                return G_SOURCE_REMOVE;
            },
            &running);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    // The promise lives on this stack frame, so the constructor may not return before the callback
    // has used it. By then the context has also been pushed.
    started.wait();
}

BusThread::~BusThread() {
    // Replies are queued for sending, so they are flushed before the connection is closed. No name
    // is released explicitly: the bus drops the names of a connection that closes.
    if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_main_loop_quit(loop_);
    // The thread uses loop_ and context_ until it ends, so they are unreferenced only after the
    // join.
    thread_.join();
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Queues a pointer to a job on this stack frame and blocks until the loop has run it. The wait is
// what keeps both the job and the caller's fn alive while the other thread uses them, and it lets
// callers capture locals by reference.
void BusThread::run(const std::function<void()>& fn) {
    struct Job {
        const std::function<void()>* fn;
        std::promise<void> done;
    } job{&fn, {}};
    auto done = job.done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            (*j->fn)();
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
}

// Flag 4 is the bus's "do not queue", so a name held by another connection is refused at once
// instead of being waited for. Reply 1 means this connection became the primary owner; any other
// reply, or a failed call, gives false.
bool BusThread::own(const std::string& name) {
    auto reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", g_variant_new("(su)", name.c_str(), 4u));
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(*reply, "(u)", &result);
    g_variant_unref(*reply);
    return result == 1;
}

bool BusThread::name_has_owner(const std::string& name) {
    auto reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (!reply) return false;
    gboolean has = FALSE;
    g_variant_get(*reply, "(b)", &has);
    g_variant_unref(*reply);
    return has;
}

// The predicate runs with mutex_ held, so it must read the guarded members directly; calling a
// getter that locks again would deadlock. It is tested before the first wait, so a condition that
// already holds returns at once, and after the limit its last value is the result.
bool Recorder::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, pred);
}

// Callers first change the state under mutex_ and release it, then call this, so a woken waiter
// can take the lock straight away.
void Recorder::changed() {
    cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------

FakeWatcher::FakeWatcher(bool host_registered) : host_registered_(host_registered) {
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    // The object is exported before the name is taken, so a program that reacts to the name
    // appearing finds the object already there.
    object_ = export_object(thread_, kWatcherXml, "/StatusNotifierWatcher", &vtable, this);
    thread_.own("org.kde.StatusNotifierWatcher");
}

FakeWatcher::~FakeWatcher() {
    // Members are destroyed in reverse order, which means registrations_ goes before thread_ is
    // joined. Unregistering on the dispatching thread first makes sure no handler is using them by
    // then.
    thread_.run([this] { g_dbus_connection_unregister_object(thread_.bus(), object_); });
}

void FakeWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                            const gchar* method, GVariant* params,
                            GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    // Only item registrations are recorded; a host registration just gets the empty reply. The
    // service string is borrowed from params and copied into the record.
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->registrations_.push_back({sender, service});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->changed();
}

GVariant* FakeWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::string name = property;
    // host_registered_ is set before the object is exported and not written again, so it is read
    // without the lock.
    if (name == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(self->host_registered_);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, built from the services in the order they
    // registered; with none it is an empty array.
    std::lock_guard<std::mutex> lock(self->mutex_);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& r : self->registrations_)
        g_variant_builder_add(&items, "s", r.service.c_str());
    return g_variant_builder_end(&items);
}

std::vector<FakeWatcher::Registration> FakeWatcher::registrations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

bool FakeWatcher::wait_registrations(size_t count, std::chrono::milliseconds limit) {
    return wait_until([&] { return registrations_.size() >= count; }, limit);
}

// ---------------------------------------------------------------------------------------------

FakeNotifications::FakeNotifications() {
    static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
    object_ =
        export_object(thread_, kNotificationsXml, "/org/freedesktop/Notifications", &vtable, this);
    thread_.own("org.freedesktop.Notifications");
}

FakeNotifications::~FakeNotifications() {
    thread_.run([this] { g_dbus_connection_unregister_object(thread_.bus(), object_); });
}

void FakeNotifications::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* params,
                                  GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    std::string name = method;
    if (name == "Notify") {
        const char *summary = nullptr, *body = nullptr;
        // A null target skips that argument, so only the summary and body are taken. The
        // replaces-id is skipped too, so a replacing notification is recorded as one more entry.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body,
                      nullptr, nullptr, nullptr);
        guint32 id = 0;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->shown_.push_back({summary, body});
            // The id is the count after adding, so the first notification gets 1 and 0 is not
            // handed out. The lock ends before the reply and before changed().
            id = static_cast<guint32>(self->shown_.size());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        self->changed();
    } else if (name == "GetCapabilities") {
        // The ^as format needs the null at the end of the array to find its length.
        const char* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

std::vector<FakeNotifications::Shown> FakeNotifications::shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

bool FakeNotifications::wait_shown(size_t count, std::chrono::milliseconds limit) {
    return wait_until([&] { return shown_.size() >= count; }, limit);
}

// ---------------------------------------------------------------------------------------------

TrayHost::TrayHost(std::string item_name) : name_(std::move(item_name)) {
    thread_.run([this] {
        // Filters on the sender alone, so signals of any interface, path or member from that name
        // are counted. Subscribing inside run() makes on_signal arrive on thread_.
        subscription_ = g_dbus_connection_signal_subscribe(
            thread_.bus(), name_.c_str(), nullptr, nullptr, nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    });
}

TrayHost::~TrayHost() {
    // Must come before the members go: mutex_ and signals_ are destroyed before thread_ is joined,
    // and on_signal uses both.
    thread_.run([this] { g_dbus_connection_signal_unsubscribe(thread_.bus(), subscription_); });
}

void TrayHost::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* member, GVariant* params, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->signals_[member];
    // The type is checked before unpacking, since g_variant_get needs a matching format. Keeping
    // the maximum means that revision 3 followed by 2 still reads as 3.
    if (std::string(member) == "LayoutUpdated" &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(ui)"))) {
        guint32 revision = 0;
        g_variant_get(params, "(ui)", &revision, nullptr);
        self->announced_revision_ = std::max(self->announced_revision_, revision);
    }
}

uint32_t TrayHost::announced_revision() {
    std::lock_guard<std::mutex> lock(mutex_);
    return announced_revision_;
}

size_t TrayHost::signals(const std::string& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Indexing adds a zero entry for a member not seen yet, so the answer is 0 rather than an
    // error.
    return signals_[member];
}

// Reads all properties in one GetAll call. Those the item leaves out keep their ItemView defaults;
// item_is_menu starts as true, so a false value must have come from the item.
Result<ItemView> TrayHost::item() {
    auto reply =
        call(thread_.bus(), name_, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
             "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!reply) return fail(reply.error());
    ItemView view;
    GVariant* props = g_variant_get_child_value(*reply, 0);
    GVariantIter it;
    const char* key;
    GVariant* value;
    g_variant_iter_init(&it, props);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        std::string k = key;
        if (k == "Id") view.id = g_variant_get_string(value, nullptr);
        if (k == "Title") view.title = g_variant_get_string(value, nullptr);
        if (k == "Category") view.category = g_variant_get_string(value, nullptr);
        if (k == "Status") view.status = g_variant_get_string(value, nullptr);
        // Menu is an object path on the bus, and g_variant_get_string accepts that type as well as
        // plain strings.
        if (k == "Menu") view.menu = g_variant_get_string(value, nullptr);
        if (k == "ItemIsMenu") view.item_is_menu = g_variant_get_boolean(value);
        // Only the first pixmap is read. The byte pointer belongs to the variant, so the pixels
        // are copied before it is released.
        if (k == "IconPixmap" && g_variant_n_children(value) > 0) {
            GVariant* first = g_variant_get_child_value(value, 0);
            GVariant* bytes = nullptr;
            g_variant_get(first, "(ii@ay)", &view.width, &view.height, &bytes);
            gsize n = 0;
            auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
            view.argb.assign(data, data + n);
            g_variant_unref(bytes);
            g_variant_unref(first);
        }
        g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(*reply);
    return view;
}

Result<std::vector<LayoutEntry>> TrayHost::menu(const std::string& path, uint32_t* revision) {
    const char* none[] = {nullptr};
    // Parent 0 is the root, depth -1 asks for all levels, and an empty name list asks for all
    // properties.
    auto reply = call(thread_.bus(), name_, path, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii^as)", 0, -1, none));
    if (!reply) return fail(reply.error());
    guint32 layout_revision = 0;
    GVariant* root = nullptr;
    g_variant_get(*reply, "(u@(ia{sv}av))", &layout_revision, &root);
    // Written only after a successful reply; on failure the caller's value stays as it was.
    if (revision) *revision = layout_revision;
    LayoutEntry top = read_entry(root);
    g_variant_unref(root);
    g_variant_unref(*reply);
    // The root is only a container, so its children are returned as the top level of the menu.
    return top.children;
}

Status TrayHost::click(const std::string& path, int id) {
    auto reply = call(thread_.bus(), name_, path, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return fail(reply.error());
    g_variant_unref(*reply);
    return {};
}

Status TrayHost::activate() {
    auto reply = call(thread_.bus(), name_, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                      "Activate", g_variant_new("(ii)", 0, 0));
    if (!reply) return fail(reply.error());
    g_variant_unref(*reply);
    return {};
}

// ---------------------------------------------------------------------------------------------

shell::TrayMenu as_tray_menu(const std::vector<LayoutEntry>& layout) {
    using Kind = shell::TrayMenuEntry::Kind;
    shell::TrayMenu menu;
    for (const auto& e : layout) {
        shell::TrayMenuEntry entry;
        if (e.type == "separator") {
            entry.kind = Kind::Separator;
        } else {
            // The kind comes from children_display and not from the number of children, so a
            // submenu with nothing in it is still a submenu. Ids are left unset, which is why the
            // expected side goes through without_ids().
            entry.kind = e.children_display == "submenu" ? Kind::Submenu : Kind::Item;
            entry.label = unescape(e.label);
            entry.enabled = e.enabled;
        }
        entry.children = as_tray_menu(e.children);
        menu.push_back(std::move(entry));
    }
    return menu;
}

shell::TrayMenu without_ids(shell::TrayMenu menu) {
    for (auto& e : menu) {
        e.id.clear();
        // The menu is taken by value, so the children can be moved through the recursion and put
        // back without copying the subtree.
        e.children = without_ids(std::move(e.children));
    }
    return menu;
}

// Indents by two spaces a level, so depth 2 gives four. Labels are printed as read, with doubled
// underscores, so they can be pasted into a find_entry() path.
std::string describe(const std::vector<LayoutEntry>& layout, int depth) {
    std::string out;
    for (const auto& e : layout) {
        out += std::string(2 * static_cast<size_t>(depth), ' ');
        if (e.type == "separator") {
            out += "----\n";
            continue;
        }
        out += e.label;
        if (!e.enabled) out += "   (disabled)";
        if (e.children_display == "submenu") out += "   >";
        out += "\n";
        out += describe(e.children, depth + 1);
    }
    return out;
}

// Walks down one level per label: {"web · Idle", "Start"} finds the first among the top entries,
// then the second among its children. A missing step or an empty path gives -1. Where labels
// repeat within a level, the last one wins.
int find_entry(const std::vector<LayoutEntry>& layout, const std::vector<std::string>& labels) {
    const std::vector<LayoutEntry>* level = &layout;
    int id = -1;
    for (const auto& label : labels) {
        const LayoutEntry* found = nullptr;
        for (const auto& e : *level)
            if (e.label == label) found = &e;
        if (!found) return -1;
        id = found->id;
        level = &found->children;
    }
    return id;
}

// Moves alpha to the front of each pixel: 10, 20, 30, 40 becomes 40, 10, 20, 30. The loop takes
// whole pixels only, so leftover bytes at the end would stay zero.
std::vector<uint8_t> to_argb(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> argb(rgba.size());
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
    }
    return argb;
}

}  // namespace qv::e2e
