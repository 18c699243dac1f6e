#include "terminal/terminal.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "common/os_error.hpp"
#include "platform/threads.hpp"

namespace qv {
namespace {

constexpr std::string_view kRunnerPrefix = "runner:";

void record_lifecycle(const TerminalSession& s, std::string_view state) {
    record_terminal_event(s, EventName::TerminalLifecycle, "state", state, Outcome::Observed);
}

void record_transport(const TerminalSession& s, std::string_view category) {
    record_terminal_event(s, EventName::TransportError, "category", category, Outcome::Failed);
}

// Writes input in the session's writer turn. Waiting for the turn and for room in the
// terminal together take at most `wait`.
Status write_input(TerminalSession& s, ByteView bytes, milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (!s.writer_turn.acquire_until(deadline)) return fail_os(EAGAIN);
    Status written = pty_write_all(s.master.fd(), bytes, deadline);
    s.writer_turn.release();
    return written;
}

// Drains the terminal into the session's ring until the stream ends. Holds its own reference
// to the session, so the master it reads outlives it even after the registry lets go.
void terminal_reader_loop(std::shared_ptr<TerminalSession> session, milliseconds write_wait) {
    TerminalSession& s = *session;
    std::array<uint8_t, kTerminalReadSize> buffer;
    StreamScanner scanner;
    while (true) {
        auto n = pty_read(s.master.fd(), buffer);
        if (!n) {
            record_transport(s, "read");
            break;
        }
        if (*n == 0) break;
        const ScanStep step = scanner.feed(ByteView(buffer.data(), *n));
        if (step.answer_cursor_query && !write_input(s, as_bytes(kCursorReply), write_wait)) {
            record_transport(s, "write");
            break;
        }
        if (step.chunk.empty()) continue;
        // The flag may rise an instant before the marker's bytes are readable.
        if (step.prompt_seen) s.at_prompt = true;
        if (s.before_output) s.before_output();
        auto output = s.output.lock();
        if (!output) break;
        (*output)->append(step.chunk);
    }
    s.output_ended = true;
    s.alive = false;
    record_lifecycle(s, "ended");
}

// Between double quotes, with backslashes, quotes and line breaks escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// The program and its arguments as one line; an argument that is empty or holds a blank or a
// quote is itself put in quotes.
std::string command_line(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& arg : args) {
        const bool plain = !arg.empty() && arg.find_first_of(" \t\n\"") == std::string::npos;
        line += " ";
        line += plain ? arg : debug_quoted(arg);
    }
    return line;
}

}  // namespace

void spawn_pty_child_then(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, ChildEnvironment& environment,
                          std::function<void(Result<SpawnedPty>)> done) {
    auto opened = open_pty(kInitialCols, kInitialRows);
    if (!opened) {
        done(fail(opened.error()));
        return;
    }
    // The pair stays open until the answer: the child is given its slave at the fork.
    auto pty = std::make_shared<PtyPair>(std::move(*opened));
    SpawnOptions o;
    o.program = program;
    o.args = args;
    o.cwd = cwd;
    o.env = environment.build();
    o.in = o.out = o.err = Stdio::from_fd(pty->slave.get());
    o.new_session = true;
    o.controlling_terminal = true;
    o.new_tree = true;
    o.keeper = environment.keeper();
    auto answer = [pty, program, args, cwd, &environment,
                   done = std::move(done)](Result<Spawned> spawned) mutable {
        // Only now, so a fresh capture never competes with this start.
        environment.refresh_if_stale();
        if (!spawned) {
            pty.reset();  // closed before anyone hears of the failure
            done(fail("spawn `" + debug_quoted(command_line(program, args)) + "` in cwd `" +
                      debug_quoted(cwd) + "` failed: " + spawned.error()));
            return;
        }
        // Only the child holds the slave now, so the stream ends when its last process does.
        // The pid shown: a keeper's command's, where the tree has a keeper.
        const auto pid = spawned->pid;
        SpawnedPty started{std::move(spawned->child), pid, std::move(pty->master)};
        pty.reset();
        done(std::move(started));
    };
    spawn_process_then(o, std::move(answer));
}

Result<SpawnedPty> spawn_pty_child(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& cwd, ChildEnvironment& environment) {
    std::promise<Result<SpawnedPty>> answer;
    auto spawned = answer.get_future();
    spawn_pty_child_then(program, args, cwd, environment,
                         [&answer](Result<SpawnedPty> r) { answer.set_value(std::move(r)); });
    return spawned.get();
}

bool WriterTurn::acquire_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!released_.wait_until(lock, deadline, [&] { return !busy_; })) return false;
    busy_ = true;
    return true;
}

void WriterTurn::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
    }
    released_.notify_one();
}

TerminalSession::TerminalSession(uint64_t generation_, uint32_t pid_, PtyMaster master_,
                                 std::optional<Diagnostics> recorder_, std::vector<Scope> scopes_,
                                 std::optional<std::string> run_id_,
                                 std::function<void()> before_output_)
    : generation(generation_),
      pid(pid_),
      master(std::move(master_)),
      recorder(std::move(recorder_)),
      scopes(std::move(scopes_)),
      run_id(std::move(run_id_)),
      before_output(std::move(before_output_)) {}

OrderedJson to_json(const TerminalReadReply& r) {
    OrderedJson j = OrderedJson::object();
    j["generation"] = r.generation;
    j["start"] = r.start;
    j["end"] = r.end;
    j["reset"] = r.reset;
    OrderedJson bytes = OrderedJson::array();
    bytes.get_ref<OrderedJson::array_t&>().reserve(r.bytes.size());
    for (uint8_t b : r.bytes) bytes.push_back(b);
    j["bytes"] = std::move(bytes);
    j["alive"] = r.alive;
    j["pid"] = r.pid;
    return j;
}

std::string to_json_text(const TerminalReadReply& r) {
    static const auto kNumbers = [] {
        std::array<std::string, 256> numbers;
        for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = std::to_string(i);
        return numbers;
    }();
    std::string out = "{\"generation\":" + std::to_string(r.generation) +
                      ",\"start\":" + std::to_string(r.start) +
                      ",\"end\":" + std::to_string(r.end) +
                      ",\"reset\":" + (r.reset ? "true" : "false") + ",\"bytes\":[";
    out.reserve(out.size() + r.bytes.size() * 4 + 64);
    for (size_t i = 0; i < r.bytes.size(); ++i) {
        if (i > 0) out += ',';
        out += kNumbers[r.bytes[i]];
    }
    out += "],\"alive\":";
    out += r.alive ? "true" : "false";
    out += ",\"pid\":" + std::to_string(r.pid) + "}";
    return out;
}

void record_terminal_event(const TerminalSession& s, EventName event, std::string_view fact,
                           std::string_view value, Outcome outcome) {
    if (!s.recorder) return;
    Event e = new_event(event, s.scopes,
                        outcome == Outcome::Failed ? Severity::Error : Severity::Info, outcome);
    e.set_fact(std::string(fact), std::string(value));
    e.set_fact("generation", s.generation);
    if (s.run_id) e.run = *s.run_id;
    s.recorder->record(std::move(e));
}

bool TerminalSessions::set_recorder(const Diagnostics& recorder) {
    auto slot = recorder_.lock();
    if (!slot || (*slot)->has_value()) return false;
    **slot = recorder;
    return true;
}

Result<uint64_t> TerminalSessions::register_session(const std::string& id, uint32_t pid,
                                                    PtyMaster master, std::vector<Scope> scopes,
                                                    std::optional<std::string> run_id,
                                                    std::function<void()> before_output) {
    const uint64_t generation = ++next_generation_;
    std::optional<Diagnostics> recorder;
    if (auto slot = recorder_.lock(); slot) recorder = **slot;

    auto session = std::make_shared<TerminalSession>(generation, pid, std::move(master),
                                                     std::move(recorder), std::move(scopes),
                                                     std::move(run_id), std::move(before_output));
    std::shared_ptr<TerminalSession> previous;
    {
        auto map = sessions_.lock();
        if (!map) return fail(map.error());
        auto& slot = (**map)[id];
        previous = std::exchange(slot, session);
    }
    record_lifecycle(*session, previous ? "replaced" : "created");
    // The reader starts last, so that a child that ends at once cannot have its "ended"
    // recorded before the session's "created".
    ++*readers_;
    try {
        std::thread([session, wait = timings_.terminal_write_wait, readers = readers_]() mutable {
            terminal_reader_loop(std::move(session), wait);
            --*readers;  // the loop has let go of everything it held
        }).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
    return generation;
}

std::optional<uint32_t> TerminalSessions::session_pid(std::string_view id) {
    auto map = sessions_.lock();
    if (!map) return std::nullopt;
    auto it = (*map)->find(id);
    if (it == (*map)->end()) return std::nullopt;
    return it->second->pid;
}

std::vector<uint32_t> TerminalSessions::live_runner_pids() {
    std::vector<uint32_t> pids;
    auto map = sessions_.lock();
    if (!map) return pids;
    for (const auto& [id, session] : **map) {
        if (id.starts_with(kRunnerPrefix) && session->alive) pids.push_back(session->pid);
    }
    return pids;
}

bool TerminalSessions::session_at_prompt(std::string_view id) {
    auto map = sessions_.lock();
    if (!map) return false;
    auto it = (*map)->find(id);
    return it != (*map)->end() && it->second->alive && it->second->at_prompt;
}

std::optional<uint32_t> TerminalSessions::remove_session(std::string_view id) {
    std::shared_ptr<TerminalSession> removed;
    {
        auto map = sessions_.lock();
        if (!map) return std::nullopt;
        auto it = (*map)->find(id);
        if (it == (*map)->end()) return std::nullopt;
        removed = std::move(it->second);
        (*map)->erase(it);
    }
    record_lifecycle(*removed, "ended");
    return removed->pid;
}

void TerminalSessions::mark_session_ended(std::string_view id, uint64_t generation) {
    auto map = sessions_.lock();
    if (!map) return;
    auto it = (*map)->find(id);
    if (it == (*map)->end() || it->second->generation != generation) return;
    it->second->alive = false;
    record_lifecycle(*it->second, "ended");
}

std::optional<TerminalReadReply> TerminalSessions::terminal_read(std::string_view id,
                                                                 uint64_t after) {
    auto map = sessions_.lock();
    if (!map) return std::nullopt;
    auto it = (*map)->find(id);
    if (it == (*map)->end()) return std::nullopt;
    TerminalSession& s = *it->second;
    // Read before the ring: once it is set, every byte of the stream is in the ring.
    const bool output_ended = s.output_ended;
    auto output = s.output.lock();
    if (!output) return std::nullopt;
    const OutputRing& ring = **output;

    TerminalReadReply reply;
    reply.generation = s.generation;
    reply.end = ring.end();
    reply.start = after;
    if (after > ring.end() || after < ring.start()) {
        record_lifecycle(s, "reset");
        reply.reset = true;
        reply.start = ring.start();
    }
    reply.bytes.reserve(static_cast<size_t>(reply.end - reply.start));
    ring.copy_from(reply.start, reply.bytes);
    reply.alive = s.alive;
    reply.pid = s.pid;
    reply.output_ended = output_ended;
    return reply;
}

Status TerminalSessions::terminal_write(std::string_view id, uint64_t generation, ByteView bytes) {
    std::shared_ptr<TerminalSession> session;
    {
        auto map = sessions_.lock();
        if (!map) return fail(map.error());
        auto it = (*map)->find(id);
        if (it == (*map)->end()) return fail(std::string(kSessionUnavailable));
        session = it->second;
        if (session->generation != generation) {
            record_transport(*session, "stale_generation");
            return fail(std::string(kSessionReplaced));
        }
        if (!session->alive) {
            record_transport(*session, "write");
            return fail(std::string(kSessionEnded));
        }
        if (!is_cursor_position_report(bytes)) session->at_prompt = false;
    }
    // Outside the registry lock: a child that stops reading its input stalls only this session.
    if (auto written = write_input(*session, bytes, timings_.terminal_write_wait); !written) {
        record_transport(*session, "write");
        return written;
    }
    return {};
}

Status TerminalSessions::terminal_resize(std::string_view id, uint64_t generation, uint16_t cols,
                                         uint16_t rows) {
    auto map = sessions_.lock();
    if (!map) return fail(map.error());
    auto it = (*map)->find(id);
    if (it == (*map)->end()) return fail(std::string(kSessionUnavailable));
    TerminalSession& s = *it->second;
    if (s.generation != generation) {
        record_transport(s, "stale_generation");
        return fail(std::string(kSessionReplaced));
    }
    if (cols == 0 || rows == 0) {
        record_transport(s, "resize");
        return fail(std::string(kSizeNotPositive));
    }
    std::lock_guard<std::mutex> lock(s.master_mutex);
    if (auto resized = s.master.resize(cols, rows); !resized) {
        record_transport(s, "resize");
        return resized;
    }
    return {};
}

void TerminalSessions::clear_service_logs(std::string_view service_id) {
    auto map = sessions_.lock();
    if (!map) return;
    auto it = (*map)->find(service_id);
    if (it == (*map)->end()) return;
    if (auto output = it->second->output.lock(); output) (*output)->clear();
}

}  // namespace qv
