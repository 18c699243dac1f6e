#include "diagnostics/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "diagnostics/registry.hpp"
#include "services/process.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

Event config_event(Severity severity = Severity::Info) {
    return new_event(EventName::ConfigOperation, {app_scope()}, severity, Outcome::Observed)
        .with_fact("kind", "load")
        .with_fact("schema", 0);
}

struct Recorder {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'123);
    DiagnosticsParts parts;

    explicit Recorder(size_t capacity = kWriterChannelCapacity, Timings timings = {})
        : parts(make(clock, capacity, timings)) {}

    static DiagnosticsParts make(std::shared_ptr<ManualClock> clock, size_t capacity,
                                 Timings timings) {
        DiagnosticsOptions options;
        options.clock = std::move(clock);
        options.capacity = capacity;
        options.timings = timings;
        return create_diagnostics(options);
    }

    const Diagnostics& handle() const { return parts.handle; }
    DiagnosticsShared& shared() const { return parts.handle.shared(); }
    uint64_t dropped() const { return shared().dropped.load(); }
    uint64_t invalid() const { return shared().invalid.load(); }
    uint64_t queued() const { return shared().queued_events.load(); }

    size_t drain() {
        size_t n = 0;
        while (parts.receiver.try_receive()) ++n;
        return n;
    }

    // The compact length the recorder will measure for this event with an empty session.
    uint64_t stamped_length(Event e) const {
        e.session.clear();
        e.seq = e.last_seq = UINT64_MAX;
        e.at = e.last_at = static_cast<uint64_t>(clock->wall_ms());
        e.elapsed_ms = elapsed_ms(shared().started, clock->steady());
        return *compact_json_length(e);
    }
};

TEST(Recorder, QueuesAStampedEventForTheWriter) {
    Recorder r;
    r.clock->advance_ms(42);
    r.shared().generation = 5;
    Event e = config_event().with_run("r1-1");
    r.handle().record(e);
    EXPECT_EQ(r.queued(), 1u);
    auto message = r.parts.receiver.try_receive();
    ASSERT_TRUE(message.has_value());
    auto& queued = std::get<EventMessage>(*message);
    EXPECT_EQ(queued.event.session, r.shared().session_id);
    EXPECT_EQ(queued.event.at, 1'700'000'000'165u);
    EXPECT_EQ(queued.event.last_at, queued.event.at);
    EXPECT_EQ(queued.event.elapsed_ms, 42u);
    EXPECT_EQ(queued.event.seq, UINT64_MAX);
    EXPECT_EQ(queued.event.last_seq, UINT64_MAX);
    EXPECT_EQ(queued.event.run, e.run);
    EXPECT_EQ(queued.event.facts, e.facts);
    EXPECT_EQ(queued.generation, 5u);
    EXPECT_EQ(queued.accounted_bytes, to_json_text(queued.event)->size() + 24);
    // Taking it off the channel gives the reservation back.
    EXPECT_EQ(r.queued(), 0u);
    EXPECT_EQ(r.shared().queued_bytes.load(), 0u);
    EXPECT_EQ(r.dropped() + r.invalid(), 0u);
}

TEST(Recorder, DisabledCountsNothingDegradedAndInvalidAreCounted) {
    Recorder r;
    r.shared().enabled = false;
    r.handle().record(config_event());
    r.handle().record(Event{});  // would be invalid, but disabled comes first
    EXPECT_EQ(r.dropped() + r.invalid() + r.queued(), 0u);

    r.shared().enabled = true;
    r.handle().record(config_event().with_fact("kind", "unknown-kind"));
    EXPECT_EQ(r.invalid(), 1u);

    r.shared().degraded = true;
    r.handle().record(config_event());
    r.handle().record(Event{});  // degraded is checked before the registry
    EXPECT_EQ(r.dropped(), 2u);
    EXPECT_EQ(r.invalid(), 1u);
    EXPECT_EQ(r.drain(), 0u);
}

TEST(Recorder, EventTextOf2024BytesIsAdmittedAnd2025IsInvalid) {
    Recorder r;
    uint64_t base = r.stamped_length(config_event());
    r.shared().session_id = std::string(2024 - base, 's');
    r.handle().record(config_event());
    EXPECT_EQ(r.queued(), 1u);
    EXPECT_EQ(r.shared().queued_bytes.load(), 2024u + 24u);
    EXPECT_EQ(r.invalid(), 0u);

    r.shared().session_id.push_back('s');
    r.handle().record(config_event());
    EXPECT_EQ(r.queued(), 1u);
    EXPECT_EQ(r.invalid(), 1u);

    auto message = r.parts.receiver.try_receive();
    EXPECT_EQ(to_json_text(std::get<EventMessage>(*message).event)->size(), 2024u);
}

TEST(Recorder, InvalidUtf8IsCountedAsInvalid) {
    Recorder r;
    r.shared().session_id = "bad\xff";
    r.handle().record(config_event());
    EXPECT_EQ(r.invalid(), 1u);
    EXPECT_EQ(r.queued(), 0u);
}

TEST(Recorder, NinetySixPlacesForNormalEventsAndTheLastThirtyTwoForErrors) {
    Recorder r;
    for (int i = 0; i < 96; ++i)
        r.handle().record(config_event(i % 2 ? Severity::Warn : Severity::Info));
    EXPECT_EQ(r.queued(), 96u);
    EXPECT_EQ(r.dropped(), 0u);
    r.handle().record(config_event(Severity::Info));
    r.handle().record(config_event(Severity::Warn));
    EXPECT_EQ(r.dropped(), 2u);
    for (int i = 0; i < 32; ++i) r.handle().record(config_event(Severity::Error));
    EXPECT_EQ(r.queued(), 128u);
    EXPECT_EQ(r.dropped(), 2u);
    r.handle().record(config_event(Severity::Error));
    r.handle().record(config_event(Severity::Info));
    EXPECT_EQ(r.queued(), 128u);
    EXPECT_EQ(r.dropped(), 4u);
    EXPECT_EQ(r.drain(), 128u);
    EXPECT_EQ(r.queued(), 0u);
    EXPECT_EQ(r.shared().queued_bytes.load(), 0u);
}

TEST(Recorder, ByteLimitOf131072IncludesTheFrameHeaders) {
    Recorder r;
    uint64_t n = r.stamped_length(config_event()) + r.shared().session_id.size();
    r.shared().queued_bytes = kQueueBytesLimit - (n + 24);
    r.handle().record(config_event());
    EXPECT_EQ(r.queued(), 1u);
    EXPECT_EQ(r.shared().queued_bytes.load(), kQueueBytesLimit);
    EXPECT_EQ(r.dropped(), 0u);

    r.shared().queued_events = 0;
    r.shared().queued_bytes = kQueueBytesLimit - (n + 24) + 1;
    r.handle().record(config_event(Severity::Error));
    EXPECT_EQ(r.dropped(), 1u);
    // The refused recorder took its reservation back.
    EXPECT_EQ(r.queued(), 0u);
    EXPECT_EQ(r.shared().queued_bytes.load(), kQueueBytesLimit - (n + 24) + 1);
}

TEST(Recorder, FullOrClosedChannelDropsAndGivesTheReservationBack) {
    Recorder r(4);
    for (int i = 0; i < 6; ++i) r.handle().record(config_event());
    EXPECT_EQ(r.queued(), 4u);
    EXPECT_EQ(r.dropped(), 2u);
    uint64_t bytes = r.shared().queued_bytes.load();

    { WriterReceiver gone = std::move(r.parts.receiver); }
    // Closing the channel dropped what it held, and gave the places back.
    EXPECT_EQ(r.queued(), 0u);
    EXPECT_EQ(r.shared().queued_bytes.load(), 0u);
    EXPECT_GT(bytes, 0u);
    r.handle().record(config_event(Severity::Error));
    EXPECT_EQ(r.dropped(), 3u);
    EXPECT_EQ(r.queued(), 0u);
    EXPECT_EQ(r.shared().queued_bytes.load(), 0u);
}

TEST(Recorder, CountersSaturate) {
    Recorder r;
    r.shared().degraded = true;
    r.shared().dropped = UINT64_MAX - 1;
    r.handle().record(config_event());
    r.handle().record(config_event());
    EXPECT_EQ(r.dropped(), UINT64_MAX);
    std::atomic<uint64_t> counter{UINT64_MAX - 5};
    saturating_add(counter, 3);
    EXPECT_EQ(counter.load(), UINT64_MAX - 2);
    saturating_add(counter, 100);
    EXPECT_EQ(counter.load(), UINT64_MAX);
}

TEST(Recorder, ConcurrentRecordersNeverPassTheLimits) {
    Recorder r;
    constexpr int kThreads = 16, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                r.handle().record(config_event(t % 4 == 0 ? Severity::Error : Severity::Info));
        });
    for (auto& t : threads) t.join();
    uint64_t queued = r.queued();
    EXPECT_GE(queued, 96u);
    EXPECT_LE(queued, 128u);
    EXPECT_EQ(queued + r.dropped(), uint64_t(kThreads * kEach));
    EXPECT_EQ(r.drain(), queued);
}

TEST(Recorder, AWriterThreadReceivesEverythingAdmitted) {
    Recorder r;
    std::atomic<uint64_t> received{0};
    std::thread writer([&] {
        for (;;) {
            auto got = r.parts.receiver.receive_until(std::chrono::steady_clock::now() + 5s);
            if (got.kind == WriterReceiver::Kind::Disconnected) return;
            if (got.kind == WriterReceiver::Kind::Message) ++received;
        }
    });
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([handle = r.handle()] {
                for (int i = 0; i < 2000; ++i) handle.record(config_event());
            });
        for (auto& t : threads) t.join();
    }
    // The last sender going away ends the writer once the queue is empty.
    auto shared = r.handle().shared_ptr();
    r.parts.handle = Recorder::make(r.clock, 1, {}).handle;
    writer.join();
    EXPECT_EQ(received.load() + shared->dropped.load(), 16000u);
    EXPECT_EQ(shared->queued_events.load(), 0u);
    EXPECT_GT(received.load(), 0u);
}

TEST(DiagnosticIds, HaveTheLetterRMillisecondsAndASequence) {
    std::string a = new_diagnostic_id(1700000000123);
    std::string b = new_diagnostic_id(1700000000123);
    const std::string prefix = "r1700000000123-";
    ASSERT_EQ(a.substr(0, prefix.size()), prefix);
    ASSERT_EQ(b.substr(0, prefix.size()), prefix);
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
    std::string now = new_diagnostic_id();
    EXPECT_EQ(now[0], 'r');
    EXPECT_EQ(now.find('-'), 14u);  // 13 digits of milliseconds until the year 2286
    EXPECT_EQ(new_diagnostic_id(-5).substr(0, 3), "r0-");
}

std::vector<ActionOfProject> actions_of(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& projects) {
    std::vector<ActionOfProject> actions;
    for (const auto& [project, ids] : projects)
        for (const auto& id : ids) actions.push_back({id, project});
    return actions;
}

TEST(KnownActions, KeepsTheFirst64InConfigurationOrderAndCountsTheRest) {
    Recorder r;
    std::vector<std::string> first, second;
    for (int i = 0; i < 70; ++i) (i < 35 ? first : second).push_back("action-" + std::to_string(i));
    r.handle().set_known_actions(actions_of({{"p1", first}, {"p2", second}}));
    EXPECT_EQ(r.dropped(), 6u);
    EXPECT_EQ(r.handle().action_project("action-0"), "p1");
    EXPECT_EQ(r.handle().action_project("action-63"), "p2");
    EXPECT_EQ(r.handle().action_project("action-64"), std::nullopt);
    EXPECT_EQ(r.handle().action_project("Action-0"), std::nullopt);

    // Rebuilt from scratch; a long id is skipped and counted even when the table is not full.
    r.handle().set_known_actions(actions_of({{"p3", {std::string(129, 'a'), "b"}},
                                             {std::string(129, 'p'), {"x"}},
                                             {"p4", {std::string(128, 'a')}}}));
    EXPECT_EQ(r.dropped(), 8u);
    EXPECT_EQ(r.handle().action_project("action-0"), std::nullopt);
    EXPECT_EQ(r.handle().action_project("b"), "p3");
    EXPECT_EQ(r.handle().action_project("x"), std::nullopt);
    EXPECT_EQ(r.handle().action_project(std::string(128, 'a')), "p4");
}

TEST(KnownActions, ABusyTableIsSkippedAndABrokenOneLeftAsItIs) {
    Recorder r;
    r.handle().set_known_actions(actions_of({{"p1", {"a1"}}}));
    {
        auto held = r.shared().known_actions.try_lock();
        ASSERT_TRUE(held && held->ok());
        std::thread other([&] {
            r.handle().set_known_actions(actions_of({{"p2", {"a2"}}}));
            EXPECT_EQ(r.handle().action_project("a1"), std::nullopt);  // busy: nothing
        });
        other.join();
        held->value().poison();
    }
    EXPECT_TRUE(r.shared().known_actions.broken());
    r.handle().set_known_actions(actions_of({{"p2", {"a2"}}}));
    EXPECT_EQ(r.handle().action_project("a1"), std::nullopt);
    EXPECT_EQ(r.handle().action_project("a2"), std::nullopt);
    EXPECT_EQ(r.dropped(), 0u);
}

TEST(WriterRequests, AnsweredByTheWriterOnTheirOwnReplyChannel) {
    Recorder r;
    std::thread writer([&] {
        for (int answered = 0; answered < 2;) {
            auto got = r.parts.receiver.receive_until(std::chrono::steady_clock::now() + 5s);
            if (got.kind != WriterReceiver::Kind::Message) continue;
            auto& request = std::get<RequestMessage>(*got.message);
            if (std::holds_alternative<StatusRequest>(request.request)) {
                DiagnosticsStatus status;
                status.healthy = true;
                status.health = "healthy";
                EXPECT_TRUE(request.reply.send(status));
            } else {
                EXPECT_TRUE(request.reply.send(DiagnosticsError::SnapshotExists));
            }
            ++answered;
        }
    });
    DiagnosticsStatus status = r.handle().status();
    EXPECT_TRUE(status.healthy);
    EXPECT_EQ(status.health, "healthy");
    auto reply = r.handle().request_writer(PrepareSnapshotRequest{}, 1s);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(std::get<DiagnosticsError>(*reply), DiagnosticsError::SnapshotExists);
    writer.join();
}

TEST(WriterRequests, AnUnansweredStatusGetsTheFallbackWithinItsDeadline) {
    Recorder r;  // the default 500 ms; nobody answers
    r.shared().dropped = 3;
    r.shared().invalid = 2;
    r.shared().enabled = false;
    auto start = std::chrono::steady_clock::now();
    DiagnosticsStatus status = r.handle().status();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(
        dump_json(to_json(status)),
        R"({"enabled":false,"healthy":false,"health":"unavailable_writer","persisted_bytes":0,)"
        R"("pools":{},"dropped":3,"invalid":2,"retained_from":null,"retained_to":null,)"
        R"("incident":"","snapshot_id":null,"interval":"","replacement_policy":"",)"
        R"("last_paused_at":null,"last_resumed_at":null,"last_cleared_at":null})");

    // The request is still queued; answering it now is too late and the reply is lost.
    auto late = r.parts.receiver.try_receive();
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(std::get<RequestMessage>(*late).reply.send(DiagnosticsStatus{}));
}

TEST(WriterRequests, DegradedAtOnceWhenTheChannelIsFullClosedOrTheReplyDropped) {
    Timings slow;
    slow.diagnostics_status_deadline = 60s;
    Recorder r(1, slow);
    r.handle().record(config_event());  // fills the one place
    auto start = std::chrono::steady_clock::now();
    auto full = r.handle().request_writer(ClearRequest{}, 60s);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), DiagnosticsError::Degraded);

    r.drain();
    std::thread writer([&] {
        auto got = r.parts.receiver.receive_until(std::chrono::steady_clock::now() + 5s);
        ASSERT_EQ(got.kind, WriterReceiver::Kind::Message);
        // Dropping the request drops its reply channel.
    });
    auto dropped = r.handle().request_writer(ScopesRequest{}, 60s);
    writer.join();
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), DiagnosticsError::Degraded);

    // A writer that has ended (as after the exit flush): requests and status answer at once.
    { WriterReceiver gone = std::move(r.parts.receiver); }
    auto closed = r.handle().request_writer(FlushRequest{}, 60s);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), DiagnosticsError::Degraded);
    EXPECT_EQ(r.handle().status().health, "unavailable_writer");
    r.handle().flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    r.handle().record(config_event());
    EXPECT_EQ(r.dropped(), 1u);
}

TEST(WriterRequests, ErrorTextsAreTheSevenCodes) {
    const char* texts[] = {"disabled",          "degraded",          "unavailable_scope",
                           "unavailable_range", "invalid_selection", "snapshot_exists",
                           "too_large"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(to_text(static_cast<DiagnosticsError>(i)), texts[i]);
}

TEST(ProcessManagerSlots, EachSlotIsSetOnce) {
    auto first = create_diagnostics();
    auto second = create_diagnostics();
    ProcessManager manager;
    EXPECT_FALSE(manager.recorder().has_value());
    EXPECT_FALSE(manager.terminal_recorder().has_value());
    EXPECT_TRUE(manager.set_recorder(first.handle));
    EXPECT_FALSE(manager.set_recorder(second.handle));
    EXPECT_TRUE(manager.set_terminal_recorder(second.handle));
    EXPECT_FALSE(manager.set_terminal_recorder(first.handle));
    EXPECT_EQ(manager.recorder()->shared_ptr(), first.handle.shared_ptr());
    EXPECT_EQ(manager.terminal_recorder()->shared_ptr(), second.handle.shared_ptr());
}

}  // namespace
}  // namespace qv
