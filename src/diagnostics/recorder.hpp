#pragma once
// The recorder handle. Every subsystem records diagnostics events through a copy of
// `Diagnostics`: recording runs on the caller's thread, takes no lock, never blocks and never
// fails its caller; what cannot be taken is only counted. Requests to the single writer thread
// (status, enable, clear, snapshots, the exit flush) share the same bounded channel and are
// answered on a one-place reply channel within a deadline.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"
#include "diagnostics/event.hpp"

namespace qv {

inline constexpr size_t kWriterChannelCapacity = 128;
// The largest compact event text the store reads back.
inline constexpr uint64_t kMaxEventJsonBytes = 2024;
// Each queued event is accounted with the frame header it will get in the store.
inline constexpr uint64_t kFrameHeaderBytes = 24;
inline constexpr uint64_t kQueueBytesLimit = 131072;
// Normal events may fill 96 places; the last 32 are kept for errors.
inline constexpr uint64_t kQueuePlacesNormal = 96;
inline constexpr uint64_t kQueuePlacesError = 128;
inline constexpr size_t kKnownActionsLimit = 64;
inline constexpr size_t kKnownActionIdLimit = 128;

// Adds to a counter that stays at 2^64 - 1 once it gets there instead of wrapping.
void saturating_add(std::atomic<uint64_t>& counter, uint64_t amount = 1);

// "r" + milliseconds since 1970 + "-" + the next value of one process-wide counter (from 0).
std::string new_diagnostic_id();
std::string new_diagnostic_id(int64_t wall_ms);

// An action id with the id of the project that holds it, in configuration order.
struct ActionOfProject {
    std::string action_id;
    std::string project_id;
};

// One action of the configured projects, so the runtime can name an action's project.
struct KnownAction {
    Scope scope;  // kind action, id = the action id
    std::string project_id;
};

enum class DiagnosticsError : uint8_t {
    Disabled,
    Degraded,
    UnavailableScope,
    UnavailableRange,
    InvalidSelection,
    SnapshotExists,
    TooLarge,
};
std::string_view to_text(DiagnosticsError error);

struct Selection {
    Scope scope;
    std::optional<std::string> run;
    std::optional<uint64_t> from;
    std::optional<uint64_t> to;
    bool incident = false;
};

struct DiagnosticsStatus {
    bool enabled = true;
    bool healthy = false;
    std::string health = "unavailable_writer";
    uint64_t persisted_bytes = 0;
    std::map<std::string, uint64_t> pools;
    uint64_t dropped = 0;
    uint64_t invalid = 0;
    std::optional<uint64_t> retained_from;
    std::optional<uint64_t> retained_to;
    std::string incident;
    std::optional<std::string> snapshot_id;
    std::string interval;
    std::string replacement_policy;
    std::optional<uint64_t> last_paused_at;
    std::optional<uint64_t> last_resumed_at;
    std::optional<uint64_t> last_cleared_at;
};
// Every key in declaration order, absent values as null.
OrderedJson to_json(const DiagnosticsStatus& status);

struct ScopeEntry {
    Scope scope;
    std::vector<std::string> runs;
    std::optional<std::string> label;
};

struct SnapshotSummary {
    uint64_t count = 0;
    bool truncated = false;
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t omissions = 0;
};

// {"count", "truncated", "from", "to", "omissions"} in that order.
OrderedJson to_json(const SnapshotSummary& summary);

struct SnapshotReply {
    std::string id;
    std::vector<uint8_t> bytes;
    SnapshotSummary summary;
};

// The eight requests to the writer thread.
struct StatusRequest {};
struct SetEnabledRequest {
    bool enabled = true;
};
struct ClearRequest {};
struct ScopesRequest {};
struct PrepareSnapshotRequest {
    Selection selection;
};
struct ReadSnapshotRequest {
    std::string id;
};
struct DiscardSnapshotRequest {
    std::string id;
};
struct FlushRequest {};
using WriterRequest =
    std::variant<StatusRequest, SetEnabledRequest, ClearRequest, ScopesRequest,
                 PrepareSnapshotRequest, ReadSnapshotRequest, DiscardSnapshotRequest, FlushRequest>;

struct Done {};
using WriterReply =
    std::variant<DiagnosticsStatus, Done, std::vector<ScopeEntry>, SnapshotReply, DiagnosticsError>;

struct ReplyState;

// The writer's end of one request's reply channel (one place). Dropping it unsent tells the
// requester at once that no answer will come.
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplyState> state);
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender();
    // Delivers the reply; false when the requester has stopped waiting (the reply is lost).
    bool send(WriterReply reply);

  private:
    void abandon();
    std::shared_ptr<ReplyState> state_;
};

struct EventMessage {
    Event event;
    uint64_t accounted_bytes = 0;  // compact JSON length + the frame header
    uint64_t generation = 0;       // the recording generation when it was recorded
};
struct RequestMessage {
    WriterRequest request;
    ReplySender reply;
};
using WriterMessage = std::variant<EventMessage, RequestMessage>;

struct FrontendBucket {
    double tokens = 20.0;
    SteadyTime refilled{};
};

// The one state behind every copy of the handle.
struct DiagnosticsShared {
    std::string session_id;
    SteadyTime started{};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> invalid{0};
    std::atomic<uint64_t> queued_bytes{0};
    std::atomic<uint64_t> queued_events{0};
    std::atomic<uint64_t> seq_counter{0};
    // Taken only by trying: a holder elsewhere means "skip", never "wait".
    Guarded<std::vector<KnownAction>> known_actions;
    std::atomic<uint64_t> generation{1};
    Guarded<FrontendBucket> frontend;
    std::atomic<bool> enabled{true};
    std::atomic<bool> degraded{false};
    std::shared_ptr<Clock> clock;
    Timings timings;
};

struct WriterChannel;

// Shared sending end of the writer channel; copies count as senders.
class ChannelSender {
  public:
    explicit ChannelSender(std::shared_ptr<WriterChannel> channel);
    ChannelSender(const ChannelSender& other);
    ChannelSender& operator=(const ChannelSender& other);
    ChannelSender(ChannelSender&& other) noexcept;
    ChannelSender& operator=(ChannelSender&& other) noexcept;
    ~ChannelSender();

    enum class SendResult { Sent, Full, Closed };
    // Never waits. On failure the message is handed back through `message`.
    SendResult try_send(WriterMessage& message) const;

  private:
    void release();
    std::shared_ptr<WriterChannel> channel_;
};

// The receiving end, held by the writer thread (and by tests that drain the channel).
// Taking an event message off the channel gives its queue reservation back.
class WriterReceiver {
  public:
    WriterReceiver(std::shared_ptr<WriterChannel> channel,
                   std::shared_ptr<DiagnosticsShared> shared);
    WriterReceiver(WriterReceiver&&) noexcept = default;
    WriterReceiver& operator=(WriterReceiver&&) noexcept;
    WriterReceiver(const WriterReceiver&) = delete;
    WriterReceiver& operator=(const WriterReceiver&) = delete;
    // Closes the channel: later sends fail, and requests still queued are answered "degraded".
    ~WriterReceiver();

    enum class Kind { Message, Timeout, Disconnected };
    struct Received {
        Kind kind = Kind::Timeout;
        std::optional<WriterMessage> message;
    };
    // Waits for the next message until the deadline (time_point::max(): no limit), asleep in
    // the kernel; Disconnected once every sender is gone and nothing is left in the queue.
    Received receive_until(std::chrono::steady_clock::time_point deadline);
    std::optional<WriterMessage> try_receive();

  private:
    void close();
    std::shared_ptr<WriterChannel> channel_;
    std::shared_ptr<DiagnosticsShared> shared_;
};

class Diagnostics {
  public:
    Diagnostics(ChannelSender sender, std::shared_ptr<DiagnosticsShared> shared);

    // Checks, stamps, sizes and queues one event. Safe from any thread; takes no lock and
    // never waits. The outcome shows only in the counters.
    void record(Event event) const noexcept;

    // The writer's status, or the fallback status when it does not answer in time.
    DiagnosticsStatus status() const;

    // Sends one request and waits for its reply until the deadline; "degraded" when the
    // channel is full or closed, the deadline passes or the writer drops the reply channel.
    Result<WriterReply, DiagnosticsError> request_writer(WriterRequest request,
                                                         milliseconds deadline) const;

    // The exit flush: sends Flush and ignores the outcome.
    void flush() const;

    // Rebuilds the known-action table from the configured projects' actions, in order.
    // Skipped when the table is busy or broken; ids over 128 bytes and actions beyond 64
    // are counted as dropped.
    void set_known_actions(const std::vector<ActionOfProject>& actions) const;
    // The project of a known action, or nothing (also when the table is busy or broken).
    std::optional<std::string> action_project(std::string_view action_id) const;

    DiagnosticsShared& shared() const { return *shared_; }
    const std::shared_ptr<DiagnosticsShared>& shared_ptr() const { return shared_; }

  private:
    ChannelSender sender_;
    std::shared_ptr<DiagnosticsShared> shared_;
};

struct DiagnosticsOptions {
    size_t capacity = kWriterChannelCapacity;
    bool degraded = false;
    std::shared_ptr<Clock> clock;  // the system clock when null
    Timings timings;
};

struct DiagnosticsParts {
    Diagnostics handle;
    WriterReceiver receiver;
};

// The channel and the shared state: started = now, then a new session id, counters at 0,
// generation 1, front-end bucket full, enabled.
DiagnosticsParts create_diagnostics(DiagnosticsOptions options = {});

}  // namespace qv
