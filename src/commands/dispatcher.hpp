#pragma once
// The dispatcher: the one door from the front end to the back end. A command table (data: name,
// parameters with their kinds, mode, handler), the dispatch that checks every parameter before a
// handler runs and answers each invocation exactly once, and the JSON form of replies. The rows
// themselves live beside the bodies they adapt; app/ puts the program's table together.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "host/app_shell.hpp"

namespace qv {

// The application handle: bodies keep it for the tasks they start.
using AppHandle = std::shared_ptr<AppShell>;

// ---------------------------------------------------------------------------------------------
// Invocations and their answers

// One answer: a reply (JSON text) or a rejection (a JSON value, written here as JSON text).
struct Answer {
    bool ok = false;
    std::string json;
};

// A one-shot answer slot. Copies share the slot; answering twice is a programming error.
class ReplyChannel {
  public:
    ReplyChannel() = default;
    explicit ReplyChannel(std::function<void(Answer)> sink);

    void reply(std::string json_text);
    void reject(const OrderedJson& value);
    bool answered() const;

  private:
    struct Slot;
    void send(Answer answer);
    std::shared_ptr<Slot> slot_;
};

using RawBytes = std::vector<uint8_t>;

struct Invocation {
    std::string name;
    // Normally a JSON object keyed by camelCase argument names; raw bytes are never expected.
    std::variant<Json, RawBytes> payload = Json::object();
    ReplyChannel reply;
};

// ---------------------------------------------------------------------------------------------
// The command table

enum class ArgKind {
    Text,      // std::string
    Bool,      // bool
    U64,       // uint64_t
    U32,       // uint32_t
    U16,       // uint16_t
    TextList,  // std::vector<std::string>
    ByteList,  // RawBytes
    Any,       // Json, taken whole
    Record,    // whatever the parameter's reader makes
};

// Reads a record argument; the error text becomes the argument rejection's reason.
using RecordReader = std::function<Result<std::any>(const Json&)>;

// Looks a managed object up in the shell's registry; null when it is not registered.
using StateLookup = std::function<std::shared_ptr<void>(const AppShell&)>;

struct ParamSpec {
    enum class Source { State, Arg };
    Source source = Source::Arg;
    std::string key;
    ArgKind kind = ArgKind::Text;
    bool optional = false;
    RecordReader reader;  // ArgKind::Record only
    StateLookup lookup;   // Source::State only
};

enum class CommandMode {
    Main,  // runs inside invoke_handler, on the caller's (main) thread
    Task,  // moved into a detached task; parameters are extracted there
};

// What a command's body sees: the application, the managed state and the arguments, all taken
// and checked by the dispatcher in declaration order.
class CommandCall {
  public:
    CommandCall(AppHandle app, std::string name) : app_(std::move(app)), name_(std::move(name)) {}

    const AppHandle& app() const { return app_; }
    const std::string& name() const { return name_; }

    template <class T>
    std::shared_ptr<T> state(const std::string& key) const {
        auto it = states_.find(key);
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // A required argument (present by the time the body runs).
    template <class T>
    const T& arg(const std::string& key) const {
        return std::any_cast<const T&>(args_.at(key));
    }
    // An optional argument: null when it was absent or JSON null.
    template <class T>
    const T* opt_arg(const std::string& key) const {
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    void set_state(const std::string& key, std::shared_ptr<void> object) {
        states_[key] = std::move(object);
    }
    void set_arg(const std::string& key, std::any value) { args_[key] = std::move(value); }

  private:
    AppHandle app_;
    std::string name_;
    std::map<std::string, std::shared_ptr<void>> states_;
    std::map<std::string, std::any> args_;
};

// A body's reply: a value to encode, or JSON text the body wrote itself (for replies such as a
// whole terminal ring, where a tree of a quarter million numbers would cost more than the read).
struct ReplyValue {
    OrderedJson value;
    std::optional<std::string> encoded;
};
// A body's outcome: the reply, or the rejection value (almost always a JSON string).
using CommandResult = Result<ReplyValue, OrderedJson>;
using CommandHandler = std::function<CommandResult(CommandCall&)>;

struct CommandSpec {
    std::string name;
    std::vector<ParamSpec> params;
    CommandMode mode = CommandMode::Main;
    CommandHandler handler;
};

// Parameter builders for table rows.
ParamSpec arg_param(std::string key, ArgKind kind, bool optional = false);
ParamSpec record_param(std::string key, RecordReader reader, bool optional = false);
template <class T>
ParamSpec state_param(std::string key) {
    ParamSpec p;
    p.source = ParamSpec::Source::State;
    p.key = std::move(key);
    p.lookup = [](const AppShell& app) -> std::shared_ptr<void> { return app.state<T>(); };
    return p;
}

// Looked up by exact name.
class CommandTable {
  public:
    CommandTable() = default;
    explicit CommandTable(std::vector<CommandSpec> rows);
    void add(CommandSpec row);
    const CommandSpec* find(const std::string& name) const;
    std::vector<std::string> names() const;

  private:
    std::map<std::string, CommandSpec> rows_;
};

// ---------------------------------------------------------------------------------------------
// Dispatching

// Where task-mode commands run: the asynchronous runtime, as managed state. Without one
// registered, a task command is rejected like any other missing managed state.
struct TaskSpawner {
    std::function<void(std::function<void()>)> spawn;
};

// Handles one invocation: true when the name is in the table (the invocation has then been
// answered, or moved into a task that will answer it); false, unanswered, for any other name.
bool invoke_handler(const AppHandle& app, Invocation invocation, const CommandTable& table);

// The shell's side: invoke_handler, and "Command {name} not found" for names it does not take.
void dispatch_invocation(const AppHandle& app, Invocation invocation, const CommandTable& table);

// Reply encoding: compact JSON text of a reply value, or the encoder's error message.
Result<std::string> encode_reply(const OrderedJson& value);

inline CommandResult reply_value(OrderedJson value) {
    return ReplyValue{std::move(value), std::nullopt};
}
inline CommandResult reply_encoded(std::string json_text) {
    return ReplyValue{OrderedJson(), std::move(json_text)};
}
// "No result": the reply null.
inline CommandResult no_result() {
    return reply_value(OrderedJson(nullptr));
}
// The rejection value of an error text: the text as a JSON string.
inline CommandResult reject_text(std::string text) {
    return fail_with(OrderedJson(std::move(text)));
}
// A body's Status as the command's answer.
inline CommandResult null_or_error(const Status& status) {
    return status ? no_result() : reject_text(status.error());
}
// A body's record as the command's answer: its JSON form, or the error text.
template <class T, class Writer>
CommandResult reply_with(const Result<T>& result, Writer write) {
    if (!result) return reject_text(result.error());
    return reply_value(write(*result));
}
template <class T>
CommandResult reply_with(const Result<T>& result) {
    return reply_with(result, [](const T& record) { return to_json(record); });
}

// A record argument read by the record's own reader.
template <class T>
RecordReader reader_of(Result<T> (*read)(const Json&)) {
    return [read](const Json& value) -> Result<std::any> {
        auto record = read(value);
        if (!record) return fail(record.error());
        return std::any(std::move(*record));
    };
}
// The name an enumeration argument gives: its text, or the key of an object with exactly one
// member (the member's value is ignored); otherwise the refusal's reason.
Result<std::string> enum_argument_name(const Json& value);
std::string unknown_variant_text(const std::string& name, const char* expected);
// An enumeration argument read by from_text; `expected` lists the values for the refusal.
template <class T>
RecordReader enum_reader(std::optional<T> (*from_text)(std::string_view), const char* expected) {
    return [from_text, expected](const Json& value) -> Result<std::any> {
        auto name = enum_argument_name(value);
        if (!name) return fail(name.error());
        auto parsed = from_text(*name);
        if (!parsed) return fail(unknown_variant_text(*name, expected));
        return std::any(*parsed);
    };
}

inline ParamSpec text_param(std::string key) {
    return arg_param(std::move(key), ArgKind::Text);
}

}  // namespace qv
