#include "harness.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "app/program_commands.hpp"
#include "common/json.hpp"

namespace qv::harness {

// ---------------------------------------------------------------------------------------------
// Output

void Output::write_locked(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void Output::event(const std::string& name, const OrderedJson& payload) {
    OrderedJson line = OrderedJson::object();
    line["event"] = name;
    line["payload"] = payload;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        write_locked(dump_json(line));
        ++since_reply_[name];
    }
    printed_.notify_all();
}

void Output::answer(bool ok, const std::string& value_json) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The value is spliced in as the dispatcher wrote it: exactly what the front end receives.
    write_locked(std::string(ok ? "{\"reply\":" : "{\"reject\":") + value_json + "}");
    since_reply_.clear();
}

void Output::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_locked(text);
}

bool Output::wait_for_event(const std::string& name, long long ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return printed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        auto it = since_reply_.find(name);
        return it != since_reply_.end() && it->second > 0;
    });
}

// ---------------------------------------------------------------------------------------------
// Shell

void HarnessShell::emit(const std::string& event, const OrderedJson& payload) {
    out_.event(event, payload);
}

WindowState HarnessShell::main_window() const {
    // No window: report the one a user would be looking at.
    return WindowState{true, true, false, true};
}

void HarnessShell::notify(const std::string&, const std::string&) {
    // Desktop notifications have no place in the protocol; a missing daemon is no error either.
}

// ---------------------------------------------------------------------------------------------
// Protocol loop

namespace {

void print_error(Output& out, const std::string& text) {
    OrderedJson line = OrderedJson::object();
    line["error"] = text;
    out.line(dump_json(line));
}

// A non-negative whole number of milliseconds.
bool read_ms(const Json& v, long long& ms) {
    if (!v.is_number_unsigned()) return false;
    ms = static_cast<long long>(v.get<uint64_t>());
    return true;
}

void run_command(const AppHandle& app, const Json& request, Output& out) {
    const Json& cmd = request["cmd"];
    if (!cmd.is_string()) {
        print_error(out, "\"cmd\" must be a command name (a string)");
        return;
    }
    auto it = request.find("args");
    Json payload = it == request.end() ? Json::object() : *it;

    auto answer = std::make_shared<std::promise<Answer>>();
    ReplyChannel channel([answer](Answer a) { answer->set_value(std::move(a)); });
    auto done = answer->get_future();
    dispatch_command(app, Invocation{cmd.get<std::string>(), std::move(payload), channel});
    // A task-mode command answers from its task; the next line waits for it.
    Answer a = done.get();
    out.answer(a.ok, a.json);
}

void run_wait(const Json& spec, Output& out) {
    long long ms = 0;
    if (!spec.is_object() || !spec.contains("event") || !spec["event"].is_string() ||
        !spec.contains("ms") || !read_ms(spec["ms"], ms)) {
        print_error(out, "\"wait\" takes {\"event\": NAME, \"ms\": MILLISECONDS}");
        return;
    }
    bool waited = out.wait_for_event(spec["event"].get<std::string>(), ms);
    out.line(waited ? "{\"waited\":true}" : "{\"waited\":false}");
}

void run_line(const AppHandle& app, const std::string& text, Output& out) {
    auto parsed = parse_json(text);
    if (!parsed) {
        print_error(out, "not a JSON line: " + parsed.error());
        return;
    }
    const Json& request = *parsed;
    if (!request.is_object()) {
        print_error(out, "each line must be a JSON object");
        return;
    }
    if (request.contains("cmd")) return run_command(app, request, out);
    if (request.contains("wait")) return run_wait(request["wait"], out);
    if (request.contains("sleep")) {
        long long ms = 0;
        if (!read_ms(request["sleep"], ms)) return print_error(out, "\"sleep\" takes milliseconds");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    print_error(out, "expected a line with \"cmd\", \"sleep\" or \"wait\"");
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

void run_protocol(const AppHandle& app, std::istream& in, Output& out) {
    std::string text;
    while (std::getline(in, text)) {
        if (blank(text)) continue;
        run_line(app, text, out);
    }
}

}  // namespace qv::harness
