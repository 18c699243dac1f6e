#include "bridge/session.hpp"

#include <cerrno>

#include "bridge/bounded.hpp"
#include "common/error_codes.hpp"
#include "common/os_error.hpp"
#include "protocol/envelope.hpp"

namespace qv {

namespace {

constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";

RpcError invalid_request() {
    return RpcError{kInvalidRequest, "Invalid Request", std::nullopt};
}
RpcError invalid_params() {
    return RpcError{kInvalidParams, "Invalid params", std::nullopt};
}

// JSON-RPC ids as MCP allows them: a string or an integer, never null.
bool usable_id(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string response_text(const Json& id, const OrderedJson& result) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + dump_json(id) + ",\"result\":" + dump_json(result) +
           "}\n";
}

std::string error_text(const Json& id, const RpcError& error) {
    OrderedJson body = OrderedJson::object();
    body["code"] = error.code;
    body["message"] = error.message;
    if (error.data) body["data"] = OrderedJson(*error.data);
    return "{\"jsonrpc\":\"2.0\",\"id\":" + dump_json(id) + ",\"error\":" + dump_json(body) + "}\n";
}

// Requests a client may send before its initialize has been answered, other than those that
// carry their own protocol version.
bool allowed_before_initialize(const std::string& method) {
    return method == "initialize" || method == "ping";
}

// The requests answered from what the bridge knows, without a call; none for any other.
std::optional<OrderedJson> answer_at_once(const std::string& method) {
    if (method == "ping") return OrderedJson::object();
    if (method == "server/discover") return discover();
    if (method == "tools/list") return list_tools();
    if (method == "prompts/list") return OrderedJson{{"prompts", OrderedJson::array()}};
    if (method == "resources/list") return OrderedJson{{"resources", OrderedJson::array()}};
    if (method == "resources/templates/list")
        return OrderedJson{{"resourceTemplates", OrderedJson::array()}};
    if (method == "completion/complete")
        return OrderedJson{{"completion", OrderedJson{{"values", OrderedJson::array()}}}};
    return std::nullopt;
}

}  // namespace

Session::Session(const McpBridge& bridge, CallWorkers& runtime, SessionStreams streams,
                 std::shared_ptr<WakeSignal> stop)
    : bridge_(bridge), runtime_(runtime), streams_(streams), stop_(std::move(stop)) {}

SessionEnd Session::run() {
    const int input = streams_.input;
    const WakeSignal* stop = stop_.get();
    // poll before each read only so that a failed output can wake the reader; the read itself
    // is a plain blocking read(2), which also serves a regular file.
    Bounded reader([input, stop](char* buffer, size_t size) -> Result<size_t> {
        for (;;) {
            if (wait_stream(input, false, std::nullopt, stop) == StreamWait::Woken)
                return fail("session stopped");
            auto n = read_some(input, buffer, size);
            if (n) return *n;
            if (n.error() != EAGAIN && n.error() != EWOULDBLOCK) return fail_os(n.error());
        }
    });

    std::string pending;
    size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    while (!stop_->raised()) {
        auto n = reader.read_bounded(pending);
        // The end of input, a read error and an over-long line all end the reading alike.
        if (!n || *n == 0) break;
        size_t start = 0;
        for (size_t lf; (lf = pending.find('\n', scanned)) != std::string::npos;) {
            handle_line(std::string_view(pending).substr(start, lf - start));
            start = scanned = lf + 1;
        }
        pending.erase(0, start);
        scanned = pending.size();
    }

    wait_for_calls();
    std::lock_guard lock(mutex_);
    return SessionEnd{established_};
}

void Session::wait_for_calls() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_->raised())
            for (auto& entry : in_flight_) entry.second->raise();
        if (in_flight_.empty()) return;
        calls_changed_.wait(lock);
    }
}

void Session::handle_line(std::string_view line) {
    if (blank(line)) return;
    auto message = parse_json(line);
    if (!message) return respond_error(nullptr, RpcError{kParseError, "Parse error", std::nullopt});
    if (!message->is_object()) return respond_error(nullptr, invalid_request());

    auto method = message->find("method");
    auto id = message->find("id");
    if (method == message->end()) {
        // A response to a request of ours: we send none, so there is nothing to match it with.
        if (message->contains("result") || message->contains("error")) return;
        return respond_error(id != message->end() && usable_id(*id) ? *id : Json(nullptr),
                             invalid_request());
    }
    const bool is_request = id != message->end();
    if (is_request && !usable_id(*id)) return respond_error(nullptr, invalid_request());
    auto version = message->find("jsonrpc");
    if (!method->is_string() || version == message->end() || *version != "2.0") {
        if (is_request) respond_error(*id, invalid_request());
        return;
    }
    auto params = message->find("params");
    Json arguments = params == message->end() ? Json::object() : *params;
    if (!arguments.is_object()) {
        if (is_request) respond_error(*id, invalid_params());
        return;
    }
    if (is_request) {
        handle_request(*id, method->get<std::string>(), arguments);
    } else {
        handle_notification(method->get<std::string>(), arguments);
    }
}

void Session::handle_request(const Json& id, const std::string& method, const Json& params) {
    // A request carrying its own protocol version (revision 2026-07-28) is checked and served
    // on its own, without the handshake.
    bool modern = false;
    auto meta = params.find("_meta");
    if (meta != params.end() && meta->is_object()) {
        auto version = meta->find(kVersionKey);
        if (version != meta->end()) {
            if (!version->is_string()) return respond_error(id, invalid_params());
            if (!is_supported_version(version->get<std::string>()))
                return respond_error(id, unsupported_version(version->get<std::string>()));
            modern = true;
        }
    }
    bool established;
    {
        std::lock_guard lock(mutex_);
        established = established_;
    }
    if (!established && !modern && !allowed_before_initialize(method))
        return respond_error(id,
                             RpcError{kInvalidRequest, "Session not initialized", std::nullopt});

    if (method == "initialize") {
        std::optional<Json> peer;
        auto answer = initialize(params, peer);
        if (!answer) return respond_error(id, answer.error());
        {
            std::lock_guard lock(mutex_);
            peer_ = std::move(peer);
        }
        if (!respond(id, std::move(*answer), modern)) return;
        std::lock_guard lock(mutex_);
        established_ = true;
        return;
    }
    if (method == "tools/call") return start_call(id, params, modern);
    if (auto result = answer_at_once(method)) {
        respond(id, std::move(*result), modern);
        return;
    }
    respond_error(id, RpcError{kMethodNotFound, method, std::nullopt});
}

void Session::handle_notification(const std::string& method, const Json& params) {
    if (method != "notifications/cancelled") return;
    auto id = params.find("requestId");
    if (id == params.end() || !usable_id(*id)) return;
    std::lock_guard lock(mutex_);
    auto call = in_flight_.find(dump_json(*id));
    if (call != in_flight_.end()) call->second->raise();
}

void Session::start_call(const Json& id, const Json& params, bool modern) {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) return respond_error(id, invalid_params());
    auto given = params.find("arguments");
    Json arguments = Json::object();
    if (given != params.end() && !given->is_null()) {
        if (!given->is_object()) return respond_error(id, invalid_params());
        arguments = *given;
    }

    auto admitted = admit_call(bridge_, name->get<std::string>(), std::move(arguments));
    if (auto* error = std::get_if<RpcError>(&admitted)) return respond_error(id, *error);
    if (auto* refused = std::get_if<OrderedJson>(&admitted)) {
        respond(id, std::move(*refused), modern);
        return;
    }

    auto cancel = WakeSignal::create();
    if (!cancel) {
        respond(id, to_tool_result(failure_envelope(kCapacityExceededText)), modern);
        return;
    }
    const std::string key = dump_json(id);
    bool registered;
    {
        std::lock_guard lock(mutex_);
        registered = in_flight_.emplace(key, *cancel).second;
    }
    // Ids must be unique among requests in flight, or a cancellation could not be matched.
    if (!registered) return respond_error(id, invalid_request());
    auto call = std::make_shared<AdmittedCall>(std::move(std::get<AdmittedCall>(admitted)));
    runtime_.post([this, id, key, modern, call, signal = *cancel] {
        OrderedJson result = run_call(bridge_, std::move(*call), *signal);
        // A cancelled request gets no response.
        if (!signal->raised()) respond(id, std::move(result), modern);
        finish_call(key);
    });
}

void Session::finish_call(const std::string& key) {
    // Notified under the lock: once the last call is gone the session may end and be destroyed,
    // so nothing of it may be touched after the lock is released.
    std::lock_guard lock(mutex_);
    in_flight_.erase(key);
    calls_changed_.notify_all();
}

bool Session::respond(const Json& id, OrderedJson result, bool modern) {
    if (modern && result.is_object()) result["resultType"] = "complete";
    return write_line(response_text(id, result));
}

void Session::respond_error(const Json& id, const RpcError& error) {
    write_line(error_text(id, error));
}

bool Session::write_line(const std::string& text) {
    {
        std::lock_guard lock(write_mutex_);
        if (output_failed_) return false;
        if (write_all(streams_.output, text)) return true;
        output_failed_ = true;
    }
    stop_->raise();
    std::lock_guard lock(mutex_);
    calls_changed_.notify_all();
    return false;
}

}  // namespace qv
