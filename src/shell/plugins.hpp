#pragma once
// The page's plug-in calls: the grant of window "main" (fixed when the program is built), the URL
// opener's scope, and the table of handlers the shell implements. A key outside the grant is
// refused before any handler runs; a granted key the shell has no handler for is refused with a
// text naming it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace qv::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

struct PluginKey {
    std::string plugin;
    std::string command;
};

// "plugin:<plugin>|<command>" split in two; none for any other shape.
std::optional<PluginKey> parse_plugin_key(std::string_view cmd);

// Whether the grant of window "main" for our own pages holds the key.
bool plugin_granted(std::string_view key);
// Every granted key, in table order.
const std::vector<std::string>& granted_plugin_keys();

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*" ("*": any run of characters).
bool opener_scope_allows(std::string_view url);

// A link the user activated in the page, as the view reports it.
struct LinkActivation {
    bool link_clicked = false;
    unsigned button = 0;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    bool new_window = false;  // the link targets another window ("_blank")
};
// A left click on a link, made without Alt or Meta, that targets a new window or is made with
// Ctrl or Shift held, opens its address in the system's handler when the opener's scope allows
// it. Every other navigation away from our page just does not happen.
bool opens_in_system_handler(const LinkActivation& link, std::string_view url);

// One answer to the page: ok with the reply as JSON text, or the rejection value as JSON text.
struct PageAnswer {
    bool ok = false;
    std::string json;
    // The page asked for the envelope as one string of JSON text, which it parses itself: a
    // string crosses into the page in one piece, where a value is converted element by element.
    bool as_text = false;
};
// Called exactly once, from any thread.
using PageReply = std::function<void(PageAnswer)>;

PageAnswer answer_value(const OrderedJson& value);
PageAnswer answer_error(std::string_view text);

using PluginHandler = std::function<void(const Json& args, PageReply reply)>;

// The plug-in calls the shell answers, by key.
class PluginTable {
  public:
    void add(std::string key, PluginHandler handler);
    // Grant first, then the handler; the reply comes from the handler or from the refusal.
    void call(const std::string& key, const Json& args, PageReply reply) const;
    bool has(const std::string& key) const { return handlers_.count(key) != 0; }

  private:
    std::map<std::string, PluginHandler, std::less<>> handlers_;
};

// The handlers that need no window: the application's version and the event registrations
// (listeners live in the page; the shell hands out registration numbers).
void add_core_plugins(PluginTable& table, std::string version);

}  // namespace qv::shell
