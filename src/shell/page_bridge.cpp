/*
 * Builds the scripts that link the page to the program and routes each message the page sends. A
 * message must pass the origin test, then parsing and the key comparison, before its command name
 * picks the plug-in table or the dispatcher. The reply callback is moved along that path, so
 * whichever branch ends the call holds it. Events travel the other way, as script text.
 */
#include "shell/page_bridge.hpp"

#include <array>

#include "common/crypto.hpp"
#include "shell/scheme.hpp"

namespace qv::shell {

std::string new_invoke_key() {
    std::array<uint8_t, 32> bytes{};
    random_bytes(bytes.data(), bytes.size());
    return to_hex(bytes.data(), bytes.size());
}

// Freezing guards the fields of the object, while the non-writable, non-configurable property
// keeps page code from replacing the object itself.
std::string key_script(std::string_view key) {
    return "Object.defineProperty(window,\"__QUORVANE__\",{value:Object.freeze({key:" +
           json_quote(key) +
           ",platform:\"linux\"}),writable:false,configurable:false,enumerable:false});";
}

std::string envelope_text(const PageAnswer& answer) {
    // The value is spliced in as written: records keep their key order and numbers their text.
    return std::string(answer.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") +
           answer.json + "}";
}

std::string emit_script(const std::vector<PageEvent>& events) {
    std::string s = "(function(f){if(typeof f!==\"function\")return;var q=[";
    for (size_t i = 0; i < events.size(); ++i) {
        if (i) s += ',';
        // The payload goes in unquoted, so it must already be complete JSON: events a with 1 and b
        // with null give [["a",1],["b",null]].
        s += '[' + json_quote(events[i].name) + ',' + events[i].payload_json + ']';
    }
    s += "];for(var i=0;i<q.length;i++){try{f(q[i][0],q[i][1])}catch(e){setTimeout(function(){"
         "throw e},0)}}})(window.__QUORVANE_EMIT__)";
    return s;
}

namespace {

struct PageCall {
    std::string key;
    std::string cmd;
    Json args = Json::object();
    bool text_reply = false;
};

Result<PageCall> read_page_call(std::string_view message_json) {
    auto parsed = parse_json(message_json);
    if (!parsed || !parsed->is_object()) return fail("the call is not an object");
    const Json& m = *parsed;
    PageCall call;
    auto key = m.find("key");
    if (key != m.end() && key->is_string()) call.key = key->get<std::string>();
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return fail("the call names no command");
    call.cmd = cmd->get<std::string>();
    // Null counts as absent and leaves the empty object; any other kind of value is passed on
    // unchecked.
    if (auto args = m.find("args"); args != m.end() && !args->is_null()) call.args = *args;
    if (auto form = m.find("reply"); form != m.end()) call.text_reply = *form == "text";
    return call;
}

void send_to_dispatcher(const AppHandle& app, PageCall call, PageReply reply) {
    ReplyChannel channel([reply = std::move(reply)](Answer a) {
        reply({a.ok, std::move(a.json)});
    });
    qv::dispatch_command(app, Invocation{std::move(call.cmd), std::move(call.args), channel});
}

}  // namespace

void handle_page_message(const PageBridge& bridge, std::string_view page_uri,
                         std::string_view message_json, PageReply reply) {
    if (!is_app_url(page_uri))
        return reply(answer_error("Refused: the call did not come from Quorvane's own page."));
    // A parse failure gets the same refusal as a wrong key, and its own reason is dropped.
    auto call = read_page_call(message_json);
    // Nothing of a call is looked at before its key has been checked.
    if (!call || !constant_time_equal(call->key, bridge.key))
        return reply(answer_error("Refused: the call does not carry this window's key."));
    // The old callback moves into the wrapper before reply is overwritten, so the wrapper calls
    // the original and not itself. Both refusals above bypass it.
    if (call->text_reply)
        reply = [inner = std::move(reply)](PageAnswer a) {
            a.as_text = true;
            inner(std::move(a));
        };
    if (call->cmd.rfind(kPluginPrefix, 0) == 0)
        return bridge.plugins->call(call->cmd, call->args, std::move(reply));
    send_to_dispatcher(bridge.app, std::move(*call), std::move(reply));
}

}  // namespace qv::shell
