#include "diagnostics/recorder.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "diagnostics/registry.hpp"
#include "platform/futex_semaphore.hpp"

namespace qv {

// ---- ids and counters -------------------------------------------------------------------------

namespace {
// The one process-wide id sequence; every diagnostics id takes its number from it.
std::atomic<uint64_t> g_id_sequence{0};
constexpr uint64_t kSeqPlaceholder = std::numeric_limits<uint64_t>::max();
}  // namespace

void saturating_add(std::atomic<uint64_t>& counter, uint64_t amount) {
    uint64_t current = counter.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = current > kSeqPlaceholder - amount ? kSeqPlaceholder : current + amount;
        if (next == current) return;
    } while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

std::string new_diagnostic_id(int64_t wall_ms) {
    uint64_t n = g_id_sequence.fetch_add(1, std::memory_order_relaxed);
    return "r" + std::to_string(wall_ms < 0 ? 0 : wall_ms) + "-" + std::to_string(n);
}

std::string new_diagnostic_id() {
    return new_diagnostic_id(system_clock()->wall_ms());
}

std::string_view to_text(DiagnosticsError error) {
    switch (error) {
        case DiagnosticsError::Disabled:
            return "disabled";
        case DiagnosticsError::Degraded:
            return "degraded";
        case DiagnosticsError::UnavailableScope:
            return "unavailable_scope";
        case DiagnosticsError::UnavailableRange:
            return "unavailable_range";
        case DiagnosticsError::InvalidSelection:
            return "invalid_selection";
        case DiagnosticsError::SnapshotExists:
            return "snapshot_exists";
        case DiagnosticsError::TooLarge:
            return "too_large";
    }
    return "disabled";
}

OrderedJson to_json(const DiagnosticsStatus& s) {
    OrderedJson pools = OrderedJson::object();
    for (const auto& [name, bytes] : s.pools) pools[name] = bytes;
    OrderedJson j = OrderedJson::object();
    j["enabled"] = s.enabled;
    j["healthy"] = s.healthy;
    j["health"] = s.health;
    j["persisted_bytes"] = s.persisted_bytes;
    j["pools"] = std::move(pools);
    j["dropped"] = s.dropped;
    j["invalid"] = s.invalid;
    j["retained_from"] = optional_value(s.retained_from);
    j["retained_to"] = optional_value(s.retained_to);
    j["incident"] = s.incident;
    j["snapshot_id"] = optional_value(s.snapshot_id);
    j["interval"] = s.interval;
    j["replacement_policy"] = s.replacement_policy;
    j["last_paused_at"] = optional_value(s.last_paused_at);
    j["last_resumed_at"] = optional_value(s.last_resumed_at);
    j["last_cleared_at"] = optional_value(s.last_cleared_at);
    return j;
}

OrderedJson to_json(const SnapshotSummary& summary) {
    OrderedJson j = OrderedJson::object();
    j["count"] = summary.count;
    j["truncated"] = summary.truncated;
    j["from"] = summary.from;
    j["to"] = summary.to;
    j["omissions"] = summary.omissions;
    return j;
}

// ---- reply channel ----------------------------------------------------------------------------

struct ReplyState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<WriterReply> reply;
    bool sender_gone = false;
    bool receiver_gone = false;
};

ReplySender::ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        abandon();
        state_ = std::move(other.state_);
    }
    return *this;
}

ReplySender::~ReplySender() {
    abandon();
}

void ReplySender::abandon() {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->sender_gone = true;
    }
    state_->changed.notify_all();
    state_.reset();
}

bool ReplySender::send(WriterReply reply) {
    if (!state_) return false;
    bool delivered = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->receiver_gone && !state_->reply) {
            state_->reply = std::move(reply);
            delivered = true;
        }
        state_->sender_gone = true;
    }
    state_->changed.notify_all();
    state_.reset();
    return delivered;
}

// ---- writer channel ---------------------------------------------------------------------------
// A bounded multi-producer queue (sequence-numbered cells): a send claims a cell with one
// compare-and-swap and never waits; the single receiver sleeps on a semaphore that each send
// releases once.

struct WriterChannel {
    struct Cell {
        std::atomic<size_t> sequence{0};
        std::optional<WriterMessage> message;
    };

    // A cell's sequence is 2 * pos while it is free for the send at pos and 2 * pos + 1 once
    // that send has written it; doubling keeps "written" apart from "free for the next lap"
    // even with a single cell.
    explicit WriterChannel(size_t capacity) : cells(capacity) {
        for (size_t i = 0; i < capacity; ++i)
            cells[i].sequence.store(2 * i, std::memory_order_relaxed);
    }

    bool try_push(WriterMessage& message) {
        size_t pos = enqueue_pos.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells[pos % cells.size()];
            size_t seq = cell.sequence.load(std::memory_order_acquire);
            auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(2 * pos);
            if (diff == 0) {
                if (enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.message.emplace(std::move(message));
                    cell.sequence.store(2 * pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // full
            } else {
                pos = enqueue_pos.load(std::memory_order_relaxed);
            }
        }
    }

    // Only the receiver calls this. Nothing when the head cell is not yet written.
    std::optional<WriterMessage> try_pop() {
        Cell& cell = cells[dequeue_pos % cells.size()];
        size_t seq = cell.sequence.load(std::memory_order_acquire);
        if (seq != 2 * dequeue_pos + 1) return std::nullopt;
        std::optional<WriterMessage> out(std::move(*cell.message));
        cell.message.reset();
        cell.sequence.store(2 * (dequeue_pos + cells.size()), std::memory_order_release);
        ++dequeue_pos;
        return out;
    }

    // A send has claimed a cell that the receiver has not taken yet.
    bool claimed() const { return enqueue_pos.load(std::memory_order_acquire) != dequeue_pos; }

    std::vector<Cell> cells;
    std::atomic<size_t> enqueue_pos{0};
    size_t dequeue_pos = 0;
    FutexSemaphore ready;
    std::atomic<uint64_t> senders{0};
    std::atomic<bool> closed{false};
};

ChannelSender::ChannelSender(std::shared_ptr<WriterChannel> channel)
    : channel_(std::move(channel)) {
    if (channel_) channel_->senders.fetch_add(1, std::memory_order_relaxed);
}

ChannelSender::ChannelSender(const ChannelSender& other) : ChannelSender(other.channel_) {}

ChannelSender& ChannelSender::operator=(const ChannelSender& other) {
    if (this != &other) {
        release();
        channel_ = other.channel_;
        if (channel_) channel_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    return *this;
}

ChannelSender::ChannelSender(ChannelSender&& other) noexcept
    : channel_(std::move(other.channel_)) {}

ChannelSender& ChannelSender::operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

ChannelSender::~ChannelSender() {
    release();
}

void ChannelSender::release() {
    if (!channel_) return;
    // The last sender wakes the receiver so that it sees the disconnection.
    if (channel_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) channel_->ready.release();
    channel_.reset();
}

ChannelSender::SendResult ChannelSender::try_send(WriterMessage& message) const {
    if (!channel_ || channel_->closed.load(std::memory_order_acquire)) return SendResult::Closed;
    if (!channel_->try_push(message)) return SendResult::Full;
    channel_->ready.release();
    return SendResult::Sent;
}

WriterReceiver::WriterReceiver(std::shared_ptr<WriterChannel> channel,
                               std::shared_ptr<DiagnosticsShared> shared)
    : channel_(std::move(channel)), shared_(std::move(shared)) {}

WriterReceiver& WriterReceiver::operator=(WriterReceiver&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        shared_ = std::move(other.shared_);
    }
    return *this;
}

WriterReceiver::~WriterReceiver() {
    close();
}

void WriterReceiver::close() {
    if (!channel_) return;
    channel_->closed.store(true, std::memory_order_release);
    // Drop what is queued: events give their places back, requests learn at once that no
    // answer will come.
    while (try_receive()) {
    }
    channel_.reset();
    shared_.reset();
}

std::optional<WriterMessage> WriterReceiver::try_receive() {
    if (!channel_) return std::nullopt;
    auto message = channel_->try_pop();
    if (!message) return std::nullopt;
    if (auto* event = std::get_if<EventMessage>(&*message)) {
        shared_->queued_events.fetch_sub(1, std::memory_order_acq_rel);
        shared_->queued_bytes.fetch_sub(event->accounted_bytes, std::memory_order_acq_rel);
    }
    return message;
}

WriterReceiver::Received WriterReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) {
    if (!channel_) return {Kind::Disconnected, std::nullopt};
    for (;;) {
        if (!channel_->ready.try_acquire_until(deadline)) {
            if (channel_->senders.load(std::memory_order_acquire) == 0 && !channel_->claimed())
                return {Kind::Disconnected, std::nullopt};
            return {Kind::Timeout, std::nullopt};
        }
        // One permit per send, plus one when the last sender goes. A sender may have
        // claimed the head cell and not finished writing it: wait the few instructions.
        for (;;) {
            if (auto message = try_receive()) return {Kind::Message, std::move(message)};
            if (!channel_->claimed()) break;
            std::this_thread::yield();
        }
        if (channel_->senders.load(std::memory_order_acquire) == 0)
            return {Kind::Disconnected, std::nullopt};
    }
}

// ---- the handle -------------------------------------------------------------------------------

Diagnostics::Diagnostics(ChannelSender sender, std::shared_ptr<DiagnosticsShared> shared)
    : sender_(std::move(sender)), shared_(std::move(shared)) {}

namespace {

// Reserves room for one event; false (with the reservation taken back) when refused.
bool reserve(DiagnosticsShared& s, uint64_t accounted, bool error) {
    uint64_t events_before = s.queued_events.fetch_add(1, std::memory_order_acq_rel);
    uint64_t bytes_before = s.queued_bytes.fetch_add(accounted, std::memory_order_acq_rel);
    uint64_t places = error ? kQueuePlacesError : kQueuePlacesNormal;
    if (events_before < places && bytes_before + accounted <= kQueueBytesLimit) return true;
    s.queued_events.fetch_sub(1, std::memory_order_acq_rel);
    s.queued_bytes.fetch_sub(accounted, std::memory_order_acq_rel);
    return false;
}

void unreserve(DiagnosticsShared& s, uint64_t accounted) {
    s.queued_events.fetch_sub(1, std::memory_order_acq_rel);
    s.queued_bytes.fetch_sub(accounted, std::memory_order_acq_rel);
}

}  // namespace

void Diagnostics::record(Event event) const noexcept {
    DiagnosticsShared& s = *shared_;
    if (!s.enabled.load(std::memory_order_acquire)) return;
    if (s.degraded.load(std::memory_order_acquire)) {
        saturating_add(s.dropped);
        return;
    }
    try {
        if (!validate_event(event)) {
            saturating_add(s.invalid);
            return;
        }
        event.session = s.session_id;
        event.seq = kSeqPlaceholder;
        event.last_seq = kSeqPlaceholder;
        int64_t now = s.clock->wall_ms();
        event.at = event.last_at = now < 0 ? 0 : static_cast<uint64_t>(now);
        event.elapsed_ms = elapsed_ms(s.started, s.clock->steady());
        auto length = compact_json_length(event);
        if (!length || *length > kMaxEventJsonBytes) {
            saturating_add(s.invalid);
            return;
        }
        uint64_t accounted = *length + kFrameHeaderBytes;
        if (!reserve(s, accounted, event.severity == Severity::Error)) {
            saturating_add(s.dropped);
            return;
        }
        WriterMessage message(EventMessage{std::move(event), accounted,
                                           s.generation.load(std::memory_order_acquire)});
        if (sender_.try_send(message) != ChannelSender::SendResult::Sent) {
            unreserve(s, accounted);
            saturating_add(s.dropped);
        }
    } catch (const std::exception&) {
        // Out of memory while copying the event: it could not be written.
        saturating_add(s.invalid);
    }
}

Result<WriterReply, DiagnosticsError> Diagnostics::request_writer(WriterRequest request,
                                                                  milliseconds deadline) const {
    auto state = std::make_shared<ReplyState>();
    WriterMessage message(RequestMessage{std::move(request), ReplySender(state)});
    if (sender_.try_send(message) != ChannelSender::SendResult::Sent)
        return fail_with(DiagnosticsError::Degraded);
    auto until = std::chrono::steady_clock::now() + deadline;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait_until(lock, until, [&] { return state->reply || state->sender_gone; });
    if (state->reply) return std::move(*state->reply);
    // A reply that arrives later is lost.
    state->receiver_gone = true;
    return fail_with(DiagnosticsError::Degraded);
}

namespace {
// What status answers when the writer does not: the counters it can read itself.
DiagnosticsStatus fallback_status(const DiagnosticsShared& s) {
    DiagnosticsStatus status;
    status.enabled = s.enabled.load(std::memory_order_acquire);
    status.dropped = s.dropped.load(std::memory_order_acquire);
    status.invalid = s.invalid.load(std::memory_order_acquire);
    return status;
}
}  // namespace

DiagnosticsStatus Diagnostics::status() const {
    auto reply = request_writer(StatusRequest{}, shared_->timings.diagnostics_status_deadline);
    if (reply && std::holds_alternative<DiagnosticsStatus>(*reply))
        return std::get<DiagnosticsStatus>(std::move(*reply));
    return fallback_status(*shared_);
}

void Diagnostics::flush() const {
    auto outcome = request_writer(FlushRequest{}, shared_->timings.diagnostics_flush_deadline);
    (void)outcome;  // at exit nothing can be done about a writer that does not answer
}

void Diagnostics::set_known_actions(const std::vector<ActionOfProject>& actions) const {
    auto taken = shared_->known_actions.try_lock();
    if (!taken || !taken->ok()) return;  // busy: the next call rebuilds; broken: left as it is
    auto& table = taken->value().get();
    table.clear();
    for (const auto& action : actions) {
        if (action.action_id.size() > kKnownActionIdLimit ||
            action.project_id.size() > kKnownActionIdLimit || table.size() >= kKnownActionsLimit) {
            saturating_add(shared_->dropped);
            continue;
        }
        table.push_back(KnownAction{Scope{ScopeKind::Action, action.action_id}, action.project_id});
    }
}

std::optional<std::string> Diagnostics::action_project(std::string_view action_id) const {
    auto taken = shared_->known_actions.try_lock();
    if (!taken || !taken->ok()) return std::nullopt;
    for (const auto& known : taken->value().get())
        if (known.scope.kind == ScopeKind::Action && known.scope.id == action_id)
            return known.project_id;
    return std::nullopt;
}

DiagnosticsParts create_diagnostics(DiagnosticsOptions options) {
    auto shared = std::make_shared<DiagnosticsShared>();
    shared->clock = options.clock ? std::move(options.clock) : system_clock();
    shared->timings = options.timings;
    shared->started = shared->clock->steady();
    shared->session_id = new_diagnostic_id(shared->clock->wall_ms());
    if (auto bucket = shared->frontend.lock()) bucket->get().refilled = shared->started;
    shared->degraded.store(options.degraded, std::memory_order_release);
    auto channel = std::make_shared<WriterChannel>(options.capacity == 0 ? 1 : options.capacity);
    return DiagnosticsParts{Diagnostics(ChannelSender(channel), shared),
                            WriterReceiver(channel, shared)};
}

}  // namespace qv
