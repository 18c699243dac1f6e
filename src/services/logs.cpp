/*
 * Holds recent lines per id in memory and turns them into JSON for queries and events. LogStore
 * only stores: a line reaches the front end through emit_service_log, and log_system_line does
 * both in turn. The store's methods throw LockFailure on a broken mutex; get_service_logs and
 * clear_service_log_lines turn that into an error value, while log_system_line lets it through.
 */
#include "services/logs.hpp"

#include <chrono>

#include "common/take_lock.hpp"

namespace qv {

OrderedJson to_json(const LogLine& line) {
    OrderedJson j = OrderedJson::object();
    j["stream"] = line.stream;
    j["text"] = line.text;
    if (!line.spans.empty()) {
        OrderedJson spans = OrderedJson::array();
        for (const auto& s : line.spans) spans.push_back(to_json(s));
        j["spans"] = std::move(spans);
    }
    j["ts"] = line.ts;
    return j;
}

uint64_t log_timestamp_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Without the check a clock set before 1970 would wrap: -1 ms would become
    // 18446744073709551615.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void LogStore::append(const std::string& id, LogLine line) {
    append_lines(id, {std::move(line)});
}

void LogStore::append_lines(const std::string& id, const std::vector<LogLine>& lines) {
    auto lock = take_lock(map_);
    auto& list = (*lock)[id];
    for (const auto& line : lines) {
        if (list.size() >= kMaxLogLines) list.pop_front();
        list.push_back(line);
    }
}

std::vector<LogLine> LogStore::lines(const std::string& id) {
    auto lock = take_lock(map_);
    // Uses find, not operator[], so asking about an unknown id creates no entry.
    auto it = lock->find(id);
    if (it == lock->end()) return {};
    return std::vector<LogLine>(it->second.begin(), it->second.end());
}

void LogStore::clear(const std::string& id) {
    auto lock = take_lock(map_);
    auto it = lock->find(id);
    if (it != lock->end()) it->second.clear();
}

void LogStore::remove(const std::string& id) {
    auto lock = take_lock(map_);
    lock->erase(id);
}

Result<OrderedJson> get_service_logs(LogStore& logs, const std::string& id) {
    try {
        return to_json(logs.lines(id));
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

Status clear_service_log_lines(LogStore& logs, const std::string& id) {
    try {
        logs.clear(id);
        return {};
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

void log_system_line(AppShell& app, LogStore& logs, const std::string& id, std::string message) {
    LogLine line{"system", kSystemLinePrefix + std::move(message), {}, log_timestamp_now()};
    // In the store before the event leaves.
    logs.append(id, line);
    // A broken mutex throws out of append, so a line that was not stored is not sent either.
    emit_service_log(app, id, {line});
}

void emit_service_log(AppShell& app, const std::string& id, const std::vector<LogLine>& lines) {
    if (lines.empty()) return;
    OrderedJson payload = OrderedJson::object();
    payload["service_id"] = id;
    payload["lines"] = to_json(lines);
    app.emit("service-log", payload);
}

}  // namespace qv
