#include "services/agent_runtime.hpp"

#include <algorithm>
#include <string_view>

#include "common/take_lock.hpp"
#include "common/utf8.hpp"
#include "platform/text_lines.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "terminal/ansi.hpp"

namespace qv {

namespace {

// The longest prefix of at most `max` bytes that ends at a character boundary.
size_t boundary_prefix(std::string_view text, size_t max) {
    if (text.size() <= max) return text.size();
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Cuts `text` to its line limit; true when something was cut.
bool cut_line(std::string& text) {
    size_t n = boundary_prefix(text, kAgentLineBytes);
    if (n == text.size()) return false;
    text.resize(n);
    return true;
}

// The last `limit` system lines of the log store, without spans and cut to the line limit.
std::vector<LogLine> log_lines(LogStore& logs, const std::string& id, size_t limit,
                               bool& truncated) {
    std::vector<LogLine> all = logs.lines(id);
    if (all.size() > limit) truncated = true;
    size_t first = all.size() > limit ? all.size() - limit : 0;
    std::vector<LogLine> out;
    for (size_t i = first; i < all.size(); ++i) {
        LogLine line{all[i].stream, std::move(all[i].text), {}, all[i].ts};
        if (cut_line(line.text)) truncated = true;
        out.push_back(std::move(line));
    }
    return out;
}

// The terminal's last `limit` lines as a terminal shows them: what follows the last carriage
// return of each line, cut to the line limit, as plain text.
std::vector<LogLine> terminal_lines(const TerminalReadReply& reply, size_t limit, bool& truncated) {
    std::string_view bytes(reinterpret_cast<const char*>(reply.bytes.data()), reply.bytes.size());
    std::string text = utf8_lossy(bytes);
    std::vector<std::string_view> lines = split_lines(text);
    if (reply.start > 0 || lines.size() > limit) truncated = true;
    size_t first = lines.size() > limit ? lines.size() - limit : 0;
    AnsiStyle style;
    std::vector<LogLine> out;
    for (size_t i = first; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
        std::string shown(line);
        if (cut_line(shown)) truncated = true;
        out.push_back(LogLine{"terminal", parse_ansi(shown, style).text, {}, 0});
    }
    return out;
}

// The newest lines within the byte budget, oldest first.
std::vector<LogLine> within_budget(std::vector<LogLine> combined, size_t limit, bool& truncated) {
    if (combined.size() > limit) truncated = true;
    std::vector<LogLine> taken;
    size_t budget = kAgentOutputBudget;
    for (auto it = combined.rbegin(); it != combined.rend() && taken.size() < limit; ++it) {
        if (budget == 0) {
            truncated = true;
            break;
        }
        size_t n = boundary_prefix(it->text, budget);
        if (n < it->text.size()) {
            truncated = true;
            it->text.resize(n);
        }
        budget -= n;
        taken.push_back(std::move(*it));
    }
    std::reverse(taken.begin(), taken.end());
    return taken;
}

// "state-changed" for "service is already running" and "state-changed", else "unavailable".
std::string map_agent_start_error(const std::string& text) {
    if (text == kAlreadyRunning || text == kStateChangedText) return kStateChangedText;
    return kAgentUnavailable;
}

}  // namespace

OrderedJson to_json(const AgentServiceOutput& output) {
    OrderedJson j = OrderedJson::object();
    j["status"] = to_json(output.status);
    OrderedJson lines = OrderedJson::array();
    for (const auto& line : output.lines) lines.push_back(to_json(line));
    j["lines"] = std::move(lines);
    j["available"] = output.available;
    j["truncated"] = output.truncated;
    return j;
}

Status control_service_for_agent(const ManagerHandle& manager, const AppHandle& app,
                                 const Service& service, uint64_t expected_generation, bool start) {
    ProcessManager& m = *manager;
    if (m.quitting() || !m.admission->definitions_settled()) return fail(kAgentUnavailable);
    if (!start) return stop_service_sequence(manager, app, service.id, expected_generation);
    try {
        auto services = take_lock(m.services);
        auto it = services->find(service.id);
        StopObservation seen = observe_for_stop(it != services->end() ? &it->second : nullptr);
        if (auto expected = check_stop_expectation(seen, expected_generation); !expected) {
            return expected;
        }
        if (seen.active) {
            // Already running and owned: nothing to start, unless it is on its way down.
            if (it->second.stop_requested->load()) return fail(kStateChangedText);
            return {};
        }
    } catch (const LockFailure&) {
        return fail(kAgentUnavailable);
    }
    Operation op =
        Operation::begin(m.recorder(), service_operation_template(service, "start", "owned"));
    auto prepared =
        prepare_start(manager, app, service, std::move(op), std::nullopt, expected_generation);
    if (!prepared) return fail(map_agent_start_error(prepared.error()));
    m.spawn(launch_service(std::move(*prepared), app, service, manager), OnShutdown::Await);
    return {};
}

AgentServiceOutput service_output_for_agent(ProcessManager& m, const std::string& service_id,
                                            uint32_t limit) {
    AgentServiceOutput out;
    out.status = idle_service_status(service_id);
    try {
        // Held throughout, so the status and the output belong together.
        auto services = take_lock(m.services);
        auto it = services->find(service_id);
        if (it == services->end()) return out;
        const ServiceRuntime& r = it->second;
        out.status = build_service_status(service_id, r);
        if (r.generation == 0 || !r.owned || !r.adopted_pids.empty()) return out;
        auto reply = m.terminals.terminal_read(service_id, 0);
        bool truncated = false;
        std::vector<LogLine> combined = log_lines(m.logs, service_id, limit, truncated);
        if (reply) {
            for (auto& line : terminal_lines(*reply, limit, truncated))
                combined.push_back(std::move(line));
        }
        out.lines = within_budget(std::move(combined), limit, truncated);
        out.available = true;
        out.truncated = truncated;
    } catch (const LockFailure&) {
        // A broken lock leaves nothing to read: the status as far as it was known, no lines.
        out.lines.clear();
        out.available = false;
        out.truncated = false;
    }
    return out;
}

}  // namespace qv
