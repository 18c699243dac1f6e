#pragma once
// Terminal sessions: every shell the program runs in a pseudo-terminal, keyed by a text id (a
// service id, or "runner:..."). Each session keeps its recent output in a ring read by absolute
// byte offset, takes input and size changes for the generation it was created with, and has one
// reader thread that drains the terminal. Lifecycle and transport failures are recorded as
// diagnostics events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"
#include "diagnostics/event.hpp"
#include "diagnostics/recorder.hpp"
#include "platform/child_env.hpp"
#include "platform/pty.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/terminal_output.hpp"

namespace qv {

inline constexpr std::string_view kSessionUnavailable = "terminal session is unavailable";
inline constexpr std::string_view kSessionReplaced = "terminal session was replaced";
inline constexpr std::string_view kSessionEnded = "terminal session has ended";
inline constexpr std::string_view kSizeNotPositive = "terminal size must be positive";

// Reads of the terminal's output are at most this large.
inline constexpr size_t kTerminalReadSize = 8192;
// The size every terminal starts with.
inline constexpr uint16_t kInitialCols = 100;
inline constexpr uint16_t kInitialRows = 30;

// A child running in a new pseudo-terminal.
struct SpawnedPty {
    Child child;  // the caller waits for it (or releases it to the reaper)
    uint32_t pid = 0;
    PtyMaster master;
};

// Starts `program` with `args` in `cwd` on the slave side of a new 100 x 30 terminal, which
// becomes its controlling terminal in a session of its own, inside a new owned process tree,
// with an environment built afresh from `environment`. Nothing is left behind on failure:
// "spawn `<command line>` in cwd `<folder>` failed: <OS error text>".
Result<SpawnedPty> spawn_pty_child(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& cwd, ChildEnvironment& environment);
// The same without waiting for the fork: `done` gets the answer as spawn_process_then gives it
// (on the spawner thread: it must only hand it on). `environment` must outlive the answer.
void spawn_pty_child_then(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, ChildEnvironment& environment,
                          std::function<void(Result<SpawnedPty>)> done);

// The turn to write a session's input: one writer at a time, and a bounded wait for the turn.
// (A condition variable rather than std::timed_mutex, whose clock-based lock the thread
// sanitizer cannot follow.)
class WriterTurn {
  public:
    bool acquire_until(std::chrono::steady_clock::time_point deadline);
    void release();

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool busy_ = false;
};

struct TerminalSession {
    TerminalSession(uint64_t generation, uint32_t pid, PtyMaster master,
                    std::optional<Diagnostics> recorder, std::vector<Scope> scopes,
                    std::optional<std::string> run_id, std::function<void()> before_output);

    const uint64_t generation;
    const uint32_t pid;

    // One descriptor for the reader, the writers and the resize: they share one open file
    // anyway (and its non-blocking flag), and a session then costs the program one descriptor.
    std::mutex master_mutex;  // resize
    PtyMaster master;

    // Input: shared by terminal_write and the reader's cursor reply. A caller behind a
    // stalled writer gives up in time too.
    WriterTurn writer_turn;

    Guarded<OutputRing> output;
    std::atomic<bool> alive{true};
    std::atomic<bool> at_prompt{false};
    // Set by the reader once the output stream has ended and everything is in the ring (alive
    // is cleared earlier when the owner reports the exit).
    std::atomic<bool> output_ended{false};

    const std::optional<Diagnostics> recorder;
    const std::vector<Scope> scopes;
    const std::optional<std::string> run_id;
    // Called by the reader before each piece of output reaches the ring, so that whoever reads
    // the output finds done what the output followed. Empty for most sessions.
    const std::function<void()> before_output;
};

struct TerminalReadReply {
    uint64_t generation = 0;
    uint64_t start = 0;  // absolute offset of the first byte in `bytes`
    uint64_t end = 0;
    bool reset = false;  // the requested offset was outside the ring
    Bytes bytes;
    bool alive = false;
    uint32_t pid = 0;
    // The stream has ended and `bytes` holds its last byte (not part of the JSON form).
    bool output_ended = false;
};

// {"generation", "start", "end", "reset", "bytes" (numbers 0-255), "alive", "pid"}.
OrderedJson to_json(const TerminalReadReply& reply);
// The same as compact JSON text, written directly: a full ring is 262144 numbers, which as
// JSON values cost far more than the read itself.
std::string to_json_text(const TerminalReadReply& reply);

// The one place a session's events are recorded: its scopes and run, the text fact
// `fact` = `value`, the fact "generation"; severity error for a failure. Nothing without a
// recorder.
void record_terminal_event(const TerminalSession& session, EventName event, std::string_view fact,
                           std::string_view value, Outcome outcome);

class TerminalSessions {
  public:
    explicit TerminalSessions(Timings timings = {}) : timings_(timings) {}
    TerminalSessions(const TerminalSessions&) = delete;
    TerminalSessions& operator=(const TerminalSessions&) = delete;

    // Fills the recorder slot once (false when it was already filled). Sessions created
    // before that record nothing, for their whole life.
    bool set_recorder(const Diagnostics& recorder);

    // Creates the session of `id`, replacing any earlier one (which keeps running until its
    // own stream ends; its process is the caller's), and starts its reader thread, which calls
    // `before_output` (when given) on that thread before each piece of output is kept.
    Result<uint64_t> register_session(const std::string& id, uint32_t pid, PtyMaster master,
                                      std::vector<Scope> scopes, std::optional<std::string> run_id,
                                      std::function<void()> before_output = {});

    std::optional<uint32_t> session_pid(std::string_view id);
    // Alive sessions whose id begins with "runner:".
    std::vector<uint32_t> live_runner_pids();
    // Alive and at its prompt: the shell waits for a command and nothing has been typed since.
    bool session_at_prompt(std::string_view id);
    // Removes the session without ending it or its process; its pid when there was one.
    std::optional<uint32_t> remove_session(std::string_view id);
    // Marks the session ended when it still has this generation; it stays readable.
    void mark_session_ended(std::string_view id, uint64_t generation);

    // The output from `after` on; a whole ring marked reset when `after` lies outside it.
    std::optional<TerminalReadReply> terminal_read(std::string_view id, uint64_t after);
    // Input to the terminal. The registry lock is held only to find and check the session;
    // the write, under the session's writer lock alone, waits at most
    // timings.terminal_write_wait in all for a child that stops reading, then fails with
    // EAGAIN's text.
    Status terminal_write(std::string_view id, uint64_t generation, ByteView bytes);
    Status terminal_resize(std::string_view id, uint64_t generation, uint16_t cols, uint16_t rows);
    // Empties the session's ring (its end stays). The log store clears its own lines.
    void clear_service_logs(std::string_view service_id);

    // Reader threads still draining a terminal, also of sessions no longer registered. A
    // shut-down can wait for them, so that final output and "ended" events are not cut off.
    size_t running_readers() const { return readers_->load(); }

  private:
    using SessionMap = std::map<std::string, std::shared_ptr<TerminalSession>, std::less<>>;

    Timings timings_;
    Guarded<std::optional<Diagnostics>> recorder_;
    Guarded<SessionMap> sessions_;
    std::atomic<uint64_t> next_generation_{0};
    // Shared with the detached reader threads, which may outlive the registry.
    std::shared_ptr<std::atomic<size_t>> readers_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace qv
