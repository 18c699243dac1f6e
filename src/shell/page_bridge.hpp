#pragma once
// The page's one door into the program: a message {key, cmd, args} posted by the page in the
// window, answered once with {ok: true, value} or {ok: false, error}; a message that also holds
// reply: "text" gets that envelope as one string of JSON text. A call that does not come
// from our own page, or does not carry this run's key, is refused before anything else looks at
// it; "plugin:" keys go to the shell's plug-in table, every other name to the command dispatcher.

#include <string>
#include <string_view>
#include <vector>

#include "app/program_commands.hpp"
#include "shell/plugins.hpp"

namespace qv::shell {

// A new random key for this run: 64 lower-case hexadecimal characters.
std::string new_invoke_key();

// The user script that hands the key to our page (injected into its top frame only).
std::string key_script(std::string_view key);

// The envelope the page's promise resolves with, as JSON text.
std::string envelope_text(const PageAnswer& answer);

struct PageEvent {
    std::string name;
    std::string payload_json;
};
// One script that hands the events to the page's window.__QUORVANE_EMIT__ in order. A handler
// that throws does not stop the rest: its error is rethrown later, where the page's own error
// listeners see it. Nothing happens while the page has no such function.
std::string emit_script(const std::vector<PageEvent>& events);

struct PageBridge {
    AppHandle app;
    std::string key;
    const PluginTable* plugins = nullptr;
};

// page_uri is the address of the page the message came from.
void handle_page_message(const PageBridge& bridge, std::string_view page_uri,
                         std::string_view message_json, PageReply reply);

}  // namespace qv::shell
