#pragma once
// The log store: for every service and action, the recent lines the front end shows as a line
// log (action output and the runtime's system lines), at most 2000 per id, and the
// "service-log" event that carries new lines to the front end. A service's own output is not
// kept here; it lives in its terminal session.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "host/app_shell.hpp"
#include "terminal/ansi.hpp"

namespace qv {

inline constexpr size_t kMaxLogLines = 2000;
inline constexpr const char* kSystemLinePrefix = "quorvane: ";

struct LogLine {
    std::string stream;  // "stdout", "stderr" or "system"
    std::string text;
    std::vector<StyledSpan> spans;
    uint64_t ts = 0;  // milliseconds since 1970, 0 before it
};

// {"stream", "text", "spans" (left out when empty), "ts"}.
OrderedJson to_json(const LogLine& line);

// The wall clock as a line's time stamp.
uint64_t log_timestamp_now();

// The `logs` map of the runtime. Every operation holds the map's mutex only for itself and
// takes no other lock meanwhile. A broken mutex throws LockFailure (take_lock.hpp).
class LogStore {
  public:
    // Appends, creating the id's entry; the oldest line goes first when 2000 are kept.
    void append(const std::string& id, LogLine line);
    // Copies of lines appended in order under one holding of the mutex (a pipe reader's read).
    void append_lines(const std::string& id, const std::vector<LogLine>& lines);
    // A copy of the id's lines, oldest first; empty for an id without an entry.
    std::vector<LogLine> lines(const std::string& id);
    // Drops every line of the id; the entry stays.
    void clear(const std::string& id);
    // Forgets the id with all its lines.
    void remove(const std::string& id);

  private:
    Guarded<std::unordered_map<std::string, std::deque<LogLine>>> map_;
};

// Bodies for the command layer, where a broken mutex is an error value, not an exception:
// "get_service_logs" (the id's lines as one array, oldest first) and the log side of
// "clear_service_logs".
Result<OrderedJson> get_service_logs(LogStore& logs, const std::string& id);
Status clear_service_log_lines(LogStore& logs, const std::string& id);

// Writes one system line for id and sends it at once as "service-log".
void log_system_line(AppShell& app, LogStore& logs, const std::string& id, std::string message);

// "service-log" {"service_id", "lines"}; an empty list sends nothing.
void emit_service_log(AppShell& app, const std::string& id, const std::vector<LogLine>& lines);

}  // namespace qv
