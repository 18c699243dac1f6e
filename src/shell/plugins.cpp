#include "shell/plugins.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace qv::shell {

namespace {

struct GrantGroup {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The resolved grant of window "main": the core groups' default sets, four single window
// permissions, the dialog, opener, notification and updater defaults. Theme requests are
// granted too: the page asks for them whenever its flavour changes.
const std::vector<GrantGroup>& grant_groups() {
    static const std::vector<GrantGroup> groups = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"notification", {"is_permission_granted"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "close",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "start_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "set_theme"}},
    };
    return groups;
}

std::vector<std::string> build_keys() {
    std::vector<std::string> keys;
    for (const auto& g : grant_groups())
        for (auto c : g.commands)
            keys.push_back(std::string(kPluginPrefix) + std::string(g.plugin) + "|" +
                           std::string(c));
    return keys;
}

}  // namespace

std::optional<PluginKey> parse_plugin_key(std::string_view cmd) {
    if (cmd.substr(0, kPluginPrefix.size()) != kPluginPrefix) return std::nullopt;
    std::string_view rest = cmd.substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    return PluginKey{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

const std::vector<std::string>& granted_plugin_keys() {
    static const std::vector<std::string> keys = build_keys();
    return keys;
}

bool plugin_granted(std::string_view key) {
    const auto& keys = granted_plugin_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool opener_scope_allows(std::string_view url) {
    // Each pattern is a fixed prefix followed by "*"; schemes compare exactly as written.
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
        if (url.substr(0, prefix.size()) == prefix) return true;
    return false;
}

bool opens_in_system_handler(const LinkActivation& link, std::string_view url) {
    if (!link.link_clicked || link.button != 1 || link.alt || link.meta) return false;
    if (!link.new_window && !link.ctrl && !link.shift) return false;
    return opener_scope_allows(url);
}

PageAnswer answer_value(const OrderedJson& value) {
    return {true, dump_json(value)};
}
PageAnswer answer_error(std::string_view text) {
    return {false, json_quote(text)};
}

void PluginTable::add(std::string key, PluginHandler handler) {
    handlers_[std::move(key)] = std::move(handler);
}

void PluginTable::call(const std::string& key, const Json& args, PageReply reply) const {
    if (!plugin_granted(key)) return reply(answer_error(key + " is not allowed"));
    auto it = handlers_.find(key);
    if (it == handlers_.end())
        return reply(answer_error(key + " is granted but not available in this program"));
    it->second(args, std::move(reply));
}

void add_core_plugins(PluginTable& table, std::string version) {
    table.add("plugin:app|version", [version](const Json&, PageReply reply) {
        reply(answer_value(OrderedJson(version)));
    });
    auto next_id = std::make_shared<std::atomic<uint64_t>>(1);
    table.add("plugin:event|listen", [next_id](const Json& args, PageReply reply) {
        auto it = args.find("event");
        if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return reply(answer_error("event listen: \"event\" must be an event name"));
        reply(answer_value(OrderedJson(next_id->fetch_add(1))));
    });
    table.add("plugin:event|unlisten", [](const Json& args, PageReply reply) {
        auto event = args.find("event");
        auto id = args.find("id");
        if (event == args.end() || !event->is_string() || id == args.end() ||
            !id->is_number_integer())
            return reply(answer_error("event unlisten: expected an event name and an id"));
        reply(answer_value(OrderedJson(nullptr)));
    });
}

}  // namespace qv::shell
