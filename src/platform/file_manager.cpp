/*
 * Shows a path in the desktop's file manager, trying two ways in turn. show_items asks the
 * FileManager1 service on the session bus to show the item itself; if a step of that fails,
 * open_folder starts xdg-open on the folder that holds it. The caller's environment lookup
 * supplies the bus address and the PATH to search. The bus calls are synchronous, so the caller
 * waits for them. An error comes back only when both ways fail, with both texts joined.
 */
#include "platform/file_manager.hpp"

#include <gio/gio.h>

#include <memory>
#include <optional>

namespace qv {

namespace {

// Long enough for a file manager that the bus has to start first.
constexpr int kShowItemsTimeoutMs = 5000;

// A deleter that hands its object to `release`.
template <auto release>
struct FreeWith {
    void operator()(auto* p) const { release(p); }
};
using ErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using TextPtr = std::unique_ptr<gchar, FreeWith<g_free>>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, FreeWith<g_object_unref>>;
using VariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;

// Takes over the error and frees it on return, after the text has been copied into the result.
// Null is allowed.
std::string message_of(GError* error) {
    ErrorPtr owned(error);
    return owned ? owned->message : "unknown error";
}

// A connection of our own rather than the process-wide one: it follows the address in `env`
// and is closed again at once.
Result<ConnectionPtr> connect_session_bus(const EnvLookup& env) {
    GError* error = nullptr;
    TextPtr address;
    if (auto given = env("DBUS_SESSION_BUS_ADDRESS"))
        address.reset(g_strdup(given->c_str()));
    else
        address.reset(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) return fail(message_of(error));
    // The message-bus flag makes GIO say Hello to the bus, which gives the connection the name it
    // needs for calls to other services.
    ConnectionPtr connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection) return fail(message_of(error));
    return connection;
}

Status show_items(const std::string& path, const EnvLookup& env) {
    GError* error = nullptr;
    TextPtr uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) return fail(message_of(error));
    auto connection = connect_session_bus(env);
    if (!connection) return fail(connection.error());
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.get());
    // g_variant_new empties the builder and returns a floating value that the call takes over, so
    // neither is freed here.
    VariantPtr reply(g_dbus_connection_call_sync(
        connection->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error));
    // Closed before the reply is checked, so that both outcomes pass here; a failure to close is
    // ignored.
    g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
    if (!reply) return fail(message_of(error));
    return {};
}

// Trailing slashes go first, so "/home/a/" gives "/home" and not "/home/a". "/a", "/" and a name
// without a slash all give "/".
std::string parent_folder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

Status open_folder(const std::string& folder, const LibraryVariables& library_only,
                   const EnvLookup& env) {
    auto search = env("PATH");
    auto program = search ? find_on_path("xdg-open", *search) : std::nullopt;
    if (!program) return fail("xdg-open is not on PATH");
    SpawnOptions options;
    options.program = *program;
    options.args = {folder};
    options.library_only = library_only;
    options.die_with_owner = false;  // the window outlives us
    auto spawned = spawn_process(options);
    if (!spawned) return fail(spawned.error());
    spawned->child.release();
    return {};
}

}  // namespace

Status show_in_file_manager(const std::string& path, const LibraryVariables& library_only,
                            const EnvLookup& env) {
    auto shown = show_items(path, env);
    if (shown) return {};
    auto opened = open_folder(parent_folder(path), library_only, env);
    // Success means only that xdg-open was started; how it ends is not looked at.
    if (opened) return {};
    return fail(shown.error() + "; " + opened.error());
}

}  // namespace qv
