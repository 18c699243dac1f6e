#include "diagnostics/commands.hpp"

#include <algorithm>
#include <charconv>

#include "diagnostics/registry.hpp"

namespace qv {

namespace {

constexpr size_t kArgumentLimit = 2048;
constexpr double kBucketCapacity = 20.0;
constexpr double kBucketPerSecond = 10.0;

milliseconds request_deadline(const Diagnostics& d) {
    return d.shared().timings.diagnostics_request_deadline;
}

// A writer failure passes on unchanged; a reply of another kind than expected counts as none.
template <class T>
Result<T, DiagnosticsError> expect_reply(Result<WriterReply, DiagnosticsError> reply) {
    if (!reply) return fail_with(reply.error());
    if (auto* error = std::get_if<DiagnosticsError>(&*reply)) return fail_with(*error);
    if (auto* value = std::get_if<T>(&*reply)) return std::move(*value);
    return fail_with(DiagnosticsError::Degraded);
}

// Set-enabled, clear and discard: anything but a failure is success.
DiagnosticsOutcome expect_done(Result<WriterReply, DiagnosticsError> reply) {
    if (!reply) return fail_with(reply.error());
    if (auto* error = std::get_if<DiagnosticsError>(&*reply)) return fail_with(*error);
    return {};
}

Result<std::optional<uint64_t>> optional_time(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<uint64_t>();
    bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
    if (!whole) return fail(std::string("\"") + key + "\" must be a non-negative integer");
    return std::optional<uint64_t>(it->get<uint64_t>());
}

}  // namespace

DiagnosticsStatus diagnostics_status(const Diagnostics& d) {
    return d.status();
}

DiagnosticsOutcome diagnostics_set_enabled(const Diagnostics& d, bool enabled) {
    return expect_done(d.request_writer(SetEnabledRequest{enabled}, request_deadline(d)));
}

DiagnosticsOutcome diagnostics_clear(const Diagnostics& d) {
    return expect_done(d.request_writer(ClearRequest{}, request_deadline(d)));
}

DiagnosticsOutcome diagnostics_discard_snapshot(const Diagnostics& d, const std::string& id) {
    return expect_done(d.request_writer(DiscardSnapshotRequest{id}, request_deadline(d)));
}

Result<SnapshotReply, DiagnosticsError> read_snapshot_request(const Diagnostics& d,
                                                              const std::string& id) {
    return expect_reply<SnapshotReply>(
        d.request_writer(ReadSnapshotRequest{id}, request_deadline(d)));
}

Result<SnapshotReply, DiagnosticsError> prepare_snapshot(const Diagnostics& d,
                                                         const Json& selection) {
    if (dump_json(selection).size() > kArgumentLimit) return fail_with(DiagnosticsError::TooLarge);
    auto decoded = read_selection(selection);
    if (!decoded) return fail_with(DiagnosticsError::InvalidSelection);
    return expect_reply<SnapshotReply>(
        d.request_writer(PrepareSnapshotRequest{std::move(*decoded)}, request_deadline(d)));
}

Result<std::vector<ScopeEntry>, DiagnosticsError> list_scopes(const Diagnostics& d,
                                                              const ScopeLabeller& label) {
    auto entries = expect_reply<std::vector<ScopeEntry>>(
        d.request_writer(ScopesRequest{}, request_deadline(d)));
    if (!entries || !label) return entries;
    for (auto& entry : *entries) entry.label = label(entry.scope);
    return entries;
}

Result<Selection> read_selection(const Json& value) {
    if (!value.is_object()) return fail("a selection must be an object");
    for (const auto& [key, _] : value.items())
        if (key != "scope" && key != "run" && key != "from" && key != "to" && key != "incident")
            return fail("unknown key \"" + key + "\"");
    auto scope_value = value.find("scope");
    if (scope_value == value.end()) return fail("missing key \"scope\"");
    auto scope = read_scope(*scope_value);
    if (!scope) return fail(scope.error());
    Selection selection;
    selection.scope = std::move(*scope);
    if (auto run = value.find("run"); run != value.end() && !run->is_null()) {
        if (!run->is_string()) return fail("\"run\" must be a string");
        selection.run = run->get<std::string>();
    }
    auto from = optional_time(value, "from");
    if (!from) return fail(from.error());
    auto to = optional_time(value, "to");
    if (!to) return fail(to.error());
    selection.from = *from;
    selection.to = *to;
    if (auto incident = value.find("incident"); incident != value.end()) {
        if (!incident->is_boolean()) return fail("\"incident\" must be a boolean");
        selection.incident = incident->get<bool>();
    }
    return selection;
}

Result<FrontendEvent> read_frontend_event(std::string_view text) {
    auto parsed = parse_json(text, event_read_options());
    if (!parsed) return fail(parsed.error());
    const Json& j = *parsed;
    if (!j.is_object()) return fail("a front-end event must be an object");
    for (const auto& [key, _] : j.items())
        if (key != "event" && key != "facts") return fail("unknown key \"" + key + "\"");
    auto name = j.find("event");
    if (name == j.end() || !name->is_string()) return fail("\"event\" must be an event name");
    auto kind = event_name_from_text(name->get_ref<const std::string&>());
    if (!kind) return fail("unknown event name");
    FrontendEvent event{*kind, {}};
    if (auto facts = j.find("facts"); facts != j.end()) {
        if (!facts->is_object()) return fail("\"facts\" must be an object");
        Event carrier;
        for (const auto& [fact, value] : facts->items()) carrier.set_fact(fact, value);
        event.facts = std::move(carrier.facts);
    }
    return event;
}

namespace {

// The command-side front-end bucket; false when the event must be refused (counted as dropped).
bool take_frontend_token(DiagnosticsShared& shared) {
    auto bucket = shared.frontend.lock();
    if (!bucket) return false;
    FrontendBucket& b = bucket->get();
    SteadyTime now = shared.clock->steady();
    double elapsed =
        now > b.refilled ? std::chrono::duration<double>(now - b.refilled).count() : 0.0;
    b.tokens = std::min(b.tokens + kBucketPerSecond * elapsed, kBucketCapacity);
    b.refilled = now;
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}

DiagnosticsOutcome refuse_invalid(DiagnosticsShared& shared, DiagnosticsError error) {
    saturating_add(shared.invalid);
    return fail_with(error);
}

}  // namespace

DiagnosticsOutcome record_frontend_event(const Diagnostics& d, std::string_view input) {
    DiagnosticsShared& shared = d.shared();
    if (!shared.enabled.load(std::memory_order_acquire))
        return fail_with(DiagnosticsError::Disabled);
    if (shared.degraded.load(std::memory_order_acquire))
        return fail_with(DiagnosticsError::Degraded);
    if (input.size() > kArgumentLimit) return refuse_invalid(shared, DiagnosticsError::TooLarge);
    OrderedJson arguments = OrderedJson::object();
    arguments["input"] = std::string(input);
    if (dump_json(arguments).size() > kArgumentLimit)
        return refuse_invalid(shared, DiagnosticsError::TooLarge);
    auto decoded = read_frontend_event(input);
    if (!decoded || !frontend_may_submit(decoded->event))
        return refuse_invalid(shared, DiagnosticsError::InvalidSelection);
    bool failure = decoded->event == EventName::FrontendError;
    Event event =
        new_event(decoded->event, {app_scope()}, failure ? Severity::Error : Severity::Info,
                  failure ? Outcome::Failed : Outcome::Observed);
    event.facts = std::move(decoded->facts);
    if (!validate_event(event)) return refuse_invalid(shared, DiagnosticsError::InvalidSelection);
    if (!take_frontend_token(shared)) {
        saturating_add(shared.dropped);
        return fail_with(DiagnosticsError::Degraded);
    }
    d.record(std::move(event));
    return {};
}

OrderedJson to_json(const std::vector<ScopeEntry>& entries) {
    OrderedJson out = OrderedJson::array();
    for (const auto& entry : entries) {
        OrderedJson scope = OrderedJson::object();
        scope["kind"] = to_text(entry.scope.kind);
        scope["id"] = entry.scope.id;
        OrderedJson item = OrderedJson::object();
        item["scope"] = std::move(scope);
        item["runs"] = entry.runs;
        item["label"] = optional_value(entry.label);
        out.push_back(std::move(item));
    }
    return out;
}

std::string to_json_text(const SnapshotReply& reply) {
    std::string out = "{\"id\":" + json_quote(reply.id) + ",\"bytes\":[";
    out.reserve(out.size() + reply.bytes.size() * 4 + 128);
    char digits[4];
    for (size_t i = 0; i < reply.bytes.size(); ++i) {
        if (i) out += ',';
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, unsigned(reply.bytes[i]));
        (void)ec;
        out.append(digits, end);
    }
    return out + "],\"summary\":" + dump_json(to_json(reply.summary)) + "}";
}

}  // namespace qv
