#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <mutex>
#include <utility>

namespace qv {

// ---------------------------------------------------------------------------------------------
// Reply channel

struct ReplyChannel::Slot {
    std::mutex mutex;
    std::function<void(Answer)> sink;
    bool answered = false;
};

ReplyChannel::ReplyChannel(std::function<void(Answer)> sink) : slot_(std::make_shared<Slot>()) {
    slot_->sink = std::move(sink);
}

void ReplyChannel::send(Answer answer) {
    assert(slot_ && "reply channel without a slot");
    std::function<void(Answer)> sink;
    {
        std::lock_guard<std::mutex> lock(slot_->mutex);
        assert(!slot_->answered && "an invocation is answered exactly once");
        if (slot_->answered) return;
        slot_->answered = true;
        sink = std::move(slot_->sink);
    }
    if (sink) sink(std::move(answer));
}

void ReplyChannel::reply(std::string json_text) {
    send(Answer{true, std::move(json_text)});
}

void ReplyChannel::reject(const OrderedJson& value) {
    send(Answer{false, dump_json(value)});
}

bool ReplyChannel::answered() const {
    if (!slot_) return false;
    std::lock_guard<std::mutex> lock(slot_->mutex);
    return slot_->answered;
}

// ---------------------------------------------------------------------------------------------
// Table

ParamSpec arg_param(std::string key, ArgKind kind, bool optional) {
    ParamSpec p;
    p.key = std::move(key);
    p.kind = kind;
    p.optional = optional;
    return p;
}

ParamSpec record_param(std::string key, RecordReader reader, bool optional) {
    ParamSpec p = arg_param(std::move(key), ArgKind::Record, optional);
    p.reader = std::move(reader);
    return p;
}

CommandTable::CommandTable(std::vector<CommandSpec> rows) {
    for (auto& row : rows) add(std::move(row));
}

void CommandTable::add(CommandSpec row) {
    std::string name = row.name;
    bool inserted = rows_.emplace(std::move(name), std::move(row)).second;
    assert(inserted && "command names are unique");
    (void)inserted;
}

const CommandSpec* CommandTable::find(const std::string& name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, row] : rows_) out.push_back(name);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Argument reading

namespace {

// How a value that does not fit looks in a reason, in the reader's words.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string:
            return fmt::format("string {}", json_quote(v.get<std::string>()));
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        default:
            return "a value";
    }
}

std::string invalid_type(const Json& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// An unsigned integer no larger than max: a JSON number without a fraction part.
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, const char* expected) {
    // The parser keeps non-negative integers unsigned, but a value built in code may hold
    // them signed.
    bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    if (whole) {
        uint64_t n = v.get<uint64_t>();
        if (n > max)
            return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
        return n;
    }
    if (v.is_number_integer()) {
        return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    }
    return fail(invalid_type(v, expected));
}

Result<std::any> read_text(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return std::any(v.get<std::string>());
}

Result<std::any> read_text_list(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence of strings"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return fail(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return std::any(std::move(out));
}

Result<std::any> read_byte_list(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence of bytes"));
    RawBytes out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto b = read_unsigned(item, 255, "a byte (0 to 255)");
        if (!b) return fail(b.error());
        out.push_back(static_cast<uint8_t>(*b));
    }
    return std::any(std::move(out));
}

Result<std::any> read_arg(const ParamSpec& p, const Json& v) {
    switch (p.kind) {
        case ArgKind::Text:
            return read_text(v);
        case ArgKind::Bool:
            if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
            return std::any(v.get<bool>());
        case ArgKind::U64: {
            auto n = read_unsigned(v, std::numeric_limits<uint64_t>::max(),
                                   "an unsigned 64-bit integer");
            if (!n) return fail(n.error());
            return std::any(*n);
        }
        case ArgKind::U32: {
            auto n = read_unsigned(v, std::numeric_limits<uint32_t>::max(),
                                   "an unsigned 32-bit integer");
            if (!n) return fail(n.error());
            return std::any(static_cast<uint32_t>(*n));
        }
        case ArgKind::U16: {
            auto n = read_unsigned(v, std::numeric_limits<uint16_t>::max(),
                                   "an unsigned 16-bit integer");
            if (!n) return fail(n.error());
            return std::any(static_cast<uint16_t>(*n));
        }
        case ArgKind::TextList:
            return read_text_list(v);
        case ArgKind::ByteList:
            return read_byte_list(v);
        case ArgKind::Any:
            return std::any(v);
        case ArgKind::Record:
            assert(p.reader && "a record parameter has a reader");
            return p.reader(v);
    }
    return fail("unknown argument kind");
}

std::string args_prefix(const std::string& key, const std::string& name) {
    return fmt::format("invalid args `{}` for command `{}`: ", key, name);
}

// Takes every parameter in declaration order into the call; the first failure is the rejection.
Result<void, std::string> extract(const CommandSpec& spec, const Invocation& inv,
                                  CommandCall& call) {
    static const Json kNoMembers = Json::object();
    const RawBytes* raw = std::get_if<RawBytes>(&inv.payload);
    const Json* payload = std::get_if<Json>(&inv.payload);
    const Json& members = (payload && payload->is_object()) ? *payload : kNoMembers;

    for (const ParamSpec& p : spec.params) {
        if (p.source == ParamSpec::Source::State) {
            std::shared_ptr<void> object = p.lookup ? p.lookup(*call.app()) : nullptr;
            if (!object) {
                return fail(
                    fmt::format("state not managed for field `{}` on command `{}`. You must "
                                "call `.manage()` before using this command",
                                p.key, spec.name));
            }
            call.set_state(p.key, std::move(object));
            continue;
        }
        if (raw) {
            return fail(
                args_prefix(p.key, spec.name) +
                fmt::format("command {} expected a value for key {} but the IPC call used a "
                            "bytes payload",
                            spec.name, p.key));
        }
        auto it = members.find(p.key);
        if (it == members.end() || (p.optional && it->is_null())) {
            if (p.optional) continue;
            return fail(args_prefix(p.key, spec.name) +
                        fmt::format("command {} missing required key {}", spec.name, p.key));
        }
        auto value = read_arg(p, *it);
        if (!value) return fail(args_prefix(p.key, spec.name) + value.error());
        call.set_arg(p.key, std::move(*value));
    }
    return {};
}

// Extracts, runs the body and answers. Nothing of the call outlives this function.
void run_command(const AppHandle& app, const CommandSpec& spec, Invocation& inv) {
    CommandResult result = [&]() -> CommandResult {
        CommandCall call(app, spec.name);
        auto taken = extract(spec, inv, call);
        if (!taken) return reject_text(taken.error());
        try {
            return spec.handler(call);
        } catch (const std::exception& e) {
            // A body that met a broken lock fails alone; the call still gets its one answer.
            return reject_text(e.what());
        }
    }();
    if (!result) {
        inv.reply.reject(result.error());
        return;
    }
    if (result->encoded) {
        inv.reply.reply(std::move(*result->encoded));
        return;
    }
    auto text = encode_reply(result->value);
    if (!text) {
        inv.reply.reject(OrderedJson(text.error()));
        return;
    }
    inv.reply.reply(std::move(*text));
}

}  // namespace

Result<std::string> enum_argument_name(const Json& value) {
    if (value.is_object()) {
        if (value.size() != 1) {
            return fail(
                fmt::format("invalid length {}, expected map with a single key", value.size()));
        }
        return value.begin().key();
    }
    if (!value.is_string())
        return fail(fmt::format("invalid type: {}, expected string or map", json_kind(value)));
    return value.get<std::string>();
}

std::string unknown_variant_text(const std::string& name, const char* expected) {
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

Result<std::string> encode_reply(const OrderedJson& value) {
    try {
        std::string out;
        out.reserve(128);
        out += dump_json(value);
        return out;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

bool invoke_handler(const AppHandle& app, Invocation invocation, const CommandTable& table) {
    const CommandSpec* spec = table.find(invocation.name);
    if (!spec) return false;
    if (spec->mode == CommandMode::Main) {
        run_command(app, *spec, invocation);
        return true;
    }
    auto tasks = app->state<TaskSpawner>();
    if (!tasks || !tasks->spawn) {
        invocation.reply.reject(OrderedJson(
            fmt::format("state not managed for field `runtime` on command `{}`. You must call "
                        "`.manage()` before using this command",
                        spec->name)));
        return true;
    }
    // The task owns copies of the row and the invocation: nobody waits for it.
    tasks->spawn(
        [app, row = *spec, inv = std::move(invocation)]() mutable { run_command(app, row, inv); });
    return true;
}

void dispatch_invocation(const AppHandle& app, Invocation invocation, const CommandTable& table) {
    ReplyChannel reply = invocation.reply;
    std::string name = invocation.name;
    if (!invoke_handler(app, std::move(invocation), table)) {
        reply.reject(OrderedJson(fmt::format("Command {} not found", name)));
    }
}

}  // namespace qv
