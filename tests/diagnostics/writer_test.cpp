// The writer thread's work: numbering, the two rate limits, the folding of repeats, the held
// list, the store failure rule, every request and its reply, the exit flush, maintenance, and the
// thread itself started as the program starts it.

#include "diagnostics/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/processes.hpp"
#include "support/store_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::service_event;
using test::StoreTest;

// Each call builds the same event, so everything but the time and number that message() stamps is
// equal and consecutive calls count as repeats of one another.
Event frontend_error() {
    return new_event(EventName::FrontendError, {app_scope()}, Severity::Error, Outcome::Failed)
        .with_fact("category", "render");
}

// Calls the writer's functions directly on the test's own thread, with the fixture's clock moved
// by hand, so limits and windows can be tested to the millisecond without sleeping. WriterThread
// further down covers the real thread.
class Writer : public StoreTest {
  protected:
    // StoreTest is constructed before this member, so open() can already use its clock and files.
    // Opening stores a start event, so the pools are not empty when a test begins; that is why the
    // tests compare against a starting count or clear first.
    Writer() : state(open()) {}

    // As the recorder hands it over, for the writer's current generation.
    EventMessage message(Event e) const {
        // The event must carry the current session and times. One taken from new_event() alone
        // would lack what the repeat and window checks compare.
        e.session = state.shared->session_id;
        e.at = e.last_at = static_cast<uint64_t>(clock_->wall_ms());
        e.elapsed_ms = elapsed_ms(state.shared->started, clock_->steady());
        // A placeholder. The writer replaces it with the next value of seq_counter when it accepts
        // the event, which is why tests read the number back from the held list.
        e.seq = e.last_seq = UINT64_MAX;
        // Stamping the current generation keeps the event from being discarded as older than a
        // clear or a change of the enabled setting. A test that needs a stale message has to queue
        // it through the recorder before the request.
        return EventMessage{std::move(e), 0, state.generation};
    }
    void send(Event e) { handle_event(state, message(std::move(e))); }
    // Counts the records in memory, not the files. A folded repeat adds nothing here, since it
    // only raises the count of a record that is already stored.
    size_t stored() const {
        return state.pool(PoolId::Normal).size() + state.pool(PoolId::Failure).size();
    }
    uint64_t dropped() const { return state.shared->dropped.load(); }
    WriterReply ask(WriterRequest request) { return answer_request(state, request); }
    // A reply of the wrong kind fails the test but returns an empty T instead of letting std::get
    // throw, so the remaining checks still run and the message shows which alternative came back.
    template <class T>
    T ask_for(WriterRequest request) {
        WriterReply reply = ask(std::move(request));
        EXPECT_TRUE(std::holds_alternative<T>(reply)) << "reply kind " << reply.index();
        return std::holds_alternative<T>(reply) ? std::get<T>(std::move(reply)) : T{};
    }

    WriterState state;
};

// ---- events ---------------------------------------------------------------------------------

TEST_F(Writer, TheFrontEndBucketPassesTwentyAtOnceThenTenASecond) {
    uint64_t before = dropped();
    // Of 25 events at one instant, 20 take a token and 5 are dropped. Dropped ones never reach the
    // folding step, so the repeat count is 20 and not 25.
    for (int i = 0; i < 25; ++i) send(frontend_error());
    EXPECT_EQ(dropped() - before, 5u);
    ASSERT_EQ(state.held.size(), 1u);  // identical: one record, the rest counted into it
    EXPECT_EQ(state.held.front().event.repeat, 20u);
    // One second refills 10 tokens, so of the next 11 events one more is dropped (5 + 1 = 6) and
    // the record grows to 20 + 10 = 30. It is still the same record because the ten second window
    // is open.
    clock_->advance_ms(1000);
    for (int i = 0; i < 11; ++i) send(frontend_error());
    EXPECT_EQ(dropped() - before, 6u);
    EXPECT_EQ(state.held.front().event.repeat, 30u);
}

TEST_F(Writer, OneScopeListPassesFortyNonErrorEventsAtOnce) {
    size_t start = stored();
    uint64_t before = dropped();
    // Each event has a different generation fact, so none folds into another and the number stored
    // equals the number of tokens spent: 40 of the 45.
    for (uint64_t g = 0; g < 45; ++g) send(service_event(g));
    EXPECT_EQ(stored() - start, 40u);
    EXPECT_EQ(dropped() - before, 5u);
    for (uint64_t g = 100; g < 110; ++g) send(service_event(g, Severity::Error));
    EXPECT_EQ(dropped() - before, 5u);  // errors are never held back by it
    EXPECT_EQ(state.pool(PoolId::Failure).size() > 0, true);
    // 50 ms at 20 a second is exactly one token: event 200 takes it and event 201 becomes the
    // sixth drop.
    clock_->advance_ms(50);  // 20 a second: one more token
    send(service_event(200));
    send(service_event(201));
    EXPECT_EQ(dropped() - before, 6u);
}

TEST_F(Writer, SixtyThreeScopeListsGetBucketsAndTheRestShareOne) {
    // The scope names s0 to s62 fill the 63 buckets of their own. The last seven, s63 to s69, all
    // draw on the keyless bucket at the end, which leaves it 40 - 7 = 33 tokens.
    for (int i = 0; i < 70; ++i) send(service_event(1, Severity::Info, "s" + std::to_string(i)));
    ASSERT_EQ(state.buckets.size(), 64u);
    EXPECT_FALSE(state.buckets.back().key.has_value());  // "overflow"
    EXPECT_EQ(state.buckets.back().tokens, 40.0 - 7);
    // One millisecond short of a minute, so no bucket counts as idle yet. This send also refreshes
    // the bucket of s0.
    clock_->advance_ms(59'999);
    send(service_event(2, Severity::Info, "s0"));
    EXPECT_EQ(state.buckets.size(), 64u);
    // By now the other buckets have been idle for 119,999 ms, the shared one included. They are
    // removed before the event is limited, and only a bucket for s0 is left.
    clock_->advance_ms(60'000);
    send(service_event(3, Severity::Info, "s0"));
    EXPECT_EQ(state.buckets.size(), 1u);  // idle buckets went at the next limited event
}

TEST_F(Writer, RepeatsWithinTenSecondsBecomeOneRecord) {
    Event event = service_event(1);
    send(event);
    ASSERT_EQ(state.held.size(), 1u);
    const uint64_t first_seq = state.held.front().event.seq;
    const uint64_t first_at = state.held.front().event.at;
    // Looks the slot up again on each call and reads it from the file, so it shows what would
    // survive a crash, not what the held list has counted so far.
    auto on_disk = [&]() -> std::optional<Event> {
        uint32_t at = state.slot_index.at({0, first_seq});
        return slot("normal", at);
    };
    EXPECT_EQ(on_disk()->repeat, 1u);  // stored at once
    // The repeats arrive at 750, 1500, 2250 and 3000 ms, which gives a count of 5 and a last time
    // of first_at + 3000.
    for (int i = 0; i < 4; ++i) {
        clock_->advance_ms(750);
        send(event);
    }
    send(service_event(2));  // differs in one fact: a record of its own
    // The counter holds the last number given out, which belongs to the differing event just sent,
    // so one less is the number of the fifth occurrence.
    const uint64_t fifth_seq = state.shared->seq_counter.load() - 1;
    // Repeats are counted in memory only; the slot is rewritten once, when the entry leaves the
    // held list. A burst therefore costs two writes however long it is.
    EXPECT_EQ(on_disk()->repeat, 1u);
    // The clock stands at 3000 ms, so this moves it to exactly 10,000 ms after the first
    // occurrence. The window is measured from the first event, not the latest repeat, and its end
    // is exclusive.
    clock_->advance_ms(10'000 - 3000);
    send(event);  // ten seconds after the first: not merged, a new record
    // The ended entry stays in the list beside its successor and the differing event until
    // end_of_pass() releases it, so the count goes from three to two.
    EXPECT_EQ(state.held.size(), 3u);
    end_of_pass(state);
    auto replaced = on_disk();
    ASSERT_TRUE(replaced.has_value());
    // The record is replaced in its own slot and keeps the number and time of the first
    // occurrence; only the count and the last number and time move on.
    EXPECT_EQ(replaced->seq, first_seq);
    EXPECT_EQ(replaced->at, first_at);
    EXPECT_EQ(replaced->repeat, 5u);
    EXPECT_EQ(replaced->last_seq, fifth_seq);
    EXPECT_EQ(replaced->last_at, first_at + 3000);
    EXPECT_EQ(state.held.size(), 2u);
}

TEST_F(Writer, TheHundredAndTwentyNinthHeldEventPushesOutTheOldest) {
    send(service_event(0));
    send(service_event(0));  // a repeat: the entry must be stored again when it leaves
    // Half of them errors of their own services, so that neither pool overflows.
    auto distinct = [](uint64_t g) {
        return g % 2 ? service_event(g, Severity::Error, "e" + std::to_string(g))
                     : service_event(g);
    };
    // 127 steps of 50 ms take 6350 ms, so no entry reaches the ten second limit and the list can
    // only shrink by being pushed out.
    for (uint64_t g = 1; g <= 127; ++g) {
        clock_->advance_ms(50);  // keeps the scope bucket supplied
        send(distinct(g));
    }
    ASSERT_EQ(state.held.size(), 128u);
    EXPECT_EQ(state.held.front().event.repeat, 2u);
    // The slot is noted now because the entry will be gone from the held list after the next send.
    // Until then the file still says 1 while memory says 2.
    uint32_t at_slot = state.slot_index.at({0, state.held.front().event.seq});
    EXPECT_EQ(slot("normal", at_slot)->repeat, 1u);
    clock_->advance_ms(50);
    send(distinct(128));
    EXPECT_EQ(state.held.size(), 128u);
    EXPECT_EQ(slot("normal", at_slot)->repeat, 2u);
    // The copy in the pool has to follow the file, or a later status or snapshot would disagree
    // with the disk. The record is found by its generation fact of 0.
    const auto& normal = state.pool(PoolId::Normal);
    auto first = std::find_if(normal.begin(), normal.end(), [](const Event& e) {
        return e.facts.count("generation") && e.facts.at("generation") == 0u;
    });
    ASSERT_NE(first, normal.end());
    EXPECT_EQ(first->repeat, 2u);
}

TEST_F(Writer, CountersStopAtTheirMaximum) {
    send(service_event(1));
    // Set by hand, since four billion repeats cannot be sent. The count must stay at the maximum;
    // unsigned arithmetic would otherwise wrap to 0.
    state.held.front().event.repeat = UINT32_MAX;
    send(service_event(1));
    EXPECT_EQ(state.held.front().event.repeat, UINT32_MAX);
    // The next event gets UINT64_MAX and the one after it gets the same number again. Numbers are
    // unique only until the counter is full.
    state.shared->seq_counter = UINT64_MAX - 1;
    send(service_event(2));
    send(service_event(3));
    EXPECT_EQ(state.shared->seq_counter.load(), UINT64_MAX);
    EXPECT_EQ(state.held.back().event.seq, UINT64_MAX);
}

TEST_F(Writer, EventsOfAnOlderGenerationOrWhileDisabledAreNotStored) {
    Diagnostics recorder = runs_.back().handle;
    // Goes through the real channel, so the message carries the generation from before the clear.
    // The clear raises the writer's own generation, and the two no longer match when the message
    // is taken out.
    recorder.record(service_event(1));  // queued before the clear
    ASSERT_TRUE(std::holds_alternative<Done>(ask(ClearRequest{})));
    auto queued = runs_.back().receiver.try_receive();
    ASSERT_TRUE(queued.has_value());
    uint64_t seq = state.shared->seq_counter.load();
    // True means that the writer loop should go on; discarding an event is not an error.
    EXPECT_TRUE(handle_message(state, std::move(*queued)));
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(state.shared->seq_counter.load(), seq);   // not even numbered
    EXPECT_EQ(state.shared->queued_events.load(), 0u);  // given back once, by the receiver

    ASSERT_TRUE(std::holds_alternative<Done>(ask(SetEnabledRequest{false})));
    uint64_t before = dropped();
    // message() stamps the current generation here, so the disabled setting alone is what stops
    // the event. It is not counted as dropped, unlike one refused by a rate limit.
    handle_event(state, message(service_event(2)));  // reached the writer all the same
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(dropped(), before);
}

TEST_F(Writer, AFailedStoreStepLeavesTheStoreDegradedButRequestsAnswered) {
    std::filesystem::remove(file("normal"));
    // A directory under the file's name makes the write fail without depending on permissions or a
    // full disk.
    std::filesystem::create_directory(file("normal"));
    send(service_event(1));
    EXPECT_EQ(state.health, "disk");
    EXPECT_TRUE(state.shared->degraded.load());
    // The path could be written again from here on, so the absence of a new file shows that the
    // failure is remembered and not tried again.
    std::filesystem::remove(file("normal"));
    send(service_event(2));
    EXPECT_FALSE(std::filesystem::exists(file("normal")));  // nothing more is written
    auto status = ask_for<DiagnosticsStatus>(StatusRequest{});
    EXPECT_FALSE(status.healthy);
    EXPECT_EQ(status.health, "disk");
    // One scope is the application's, from the start event. The two failed events would have added
    // a project and a service, so they did not enter the pools either.
    EXPECT_EQ(ask_for<std::vector<ScopeEntry>>(ScopesRequest{}).size(), 1u);
}

// ---- requests -------------------------------------------------------------------------------

TEST_F(Writer, StatusReportsTheStoreAsItIs) {
    auto status = ask_for<DiagnosticsStatus>(StatusRequest{});
    EXPECT_TRUE(status.enabled);
    EXPECT_TRUE(status.healthy);
    EXPECT_EQ(status.health, "healthy");
    ASSERT_EQ(status.pools.size(), 6u);
    // Pools whose files do not exist yet report 0, so the total is just 196608 + 65536 = 262144
    // bytes.
    EXPECT_EQ(status.pools.at("normal"), 196608u);
    EXPECT_EQ(status.pools.at("metadata"), 65536u);
    EXPECT_EQ(status.pools.at("incident"), 0u);
    EXPECT_EQ(status.persisted_bytes, 196608u + 65536u);
    EXPECT_EQ(status.retained_from, static_cast<uint64_t>(clock_->wall_ms()));
    EXPECT_EQ(status.incident, "none");
    EXPECT_EQ(status.interval, "active");
    EXPECT_EQ(status.replacement_policy.size(), 61u);
    EXPECT_EQ(status.replacement_policy,
              "latest_unclean_session; interrupted_replacement_is_incomplete");
    // rfind with position 0 is a test for the beginning of the text, so this also fixes the order
    // of the first keys.
    EXPECT_EQ(
        dump_json(to_json(status))
            .rfind(R"({"enabled":true,"healthy":true,"health":"healthy","persisted_bytes":)", 0),
        0u);

    // With no events left there is no oldest or newest time to report, so both are absent rather
    // than 0. The incomplete flag alone is enough to change the incident text, without any
    // incident being held.
    state.pools = {};
    state.incident_incomplete = true;
    status = ask_for<DiagnosticsStatus>(StatusRequest{});
    EXPECT_FALSE(status.retained_from.has_value());
    EXPECT_FALSE(status.retained_to.has_value());
    EXPECT_EQ(status.incident, "incomplete");
}

TEST_F(Writer, SetEnabledAlwaysAdvancesTheGenerationAndWritesTheMetadata) {
    uint64_t writes = state.metadata_writes;
    // Diagnostics are already on, yet the generation still goes from 1 to 2. Each request starts a
    // new interval, so events queued before it are discarded.
    ASSERT_TRUE(std::holds_alternative<Done>(ask(SetEnabledRequest{true})));
    EXPECT_EQ(state.generation, 2u);
    EXPECT_EQ(state.shared->generation.load(), 2u);
    EXPECT_EQ(state.last_resumed_at, static_cast<uint64_t>(clock_->wall_ms()));
    clock_->advance_ms(5);
    ASSERT_TRUE(std::holds_alternative<Done>(ask(SetEnabledRequest{true})));
    EXPECT_EQ(state.generation, 3u);
    EXPECT_EQ(state.last_resumed_at, static_cast<uint64_t>(clock_->wall_ms()));
    ASSERT_TRUE(std::holds_alternative<Done>(ask(SetEnabledRequest{false})));
    EXPECT_EQ(state.metadata_writes, writes + 3);
    auto status = ask_for<DiagnosticsStatus>(StatusRequest{});
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(status.interval, "paused");
    EXPECT_EQ(status.last_paused_at, static_cast<uint64_t>(clock_->wall_ms()));
    EXPECT_FALSE(state.shared->enabled.load());
    // The file is read as two halves of 2048 bytes, with the newest record in half metadata_writes
    // % 2: an even count means offset 0, an odd one offset 2048. Reading the other half would give
    // the previous record.
    auto record = read_metadata(
        decode_frame(bytes("metadata").substr((state.metadata_writes % 2) * 2048, 2048), 2024)
            ->payload);
    ASSERT_TRUE(record.ok());
    EXPECT_FALSE(record->enabled);
    EXPECT_FALSE(record->active);
    // The stored epoch is the generation: 1 at the start and one more for each of the three
    // requests.
    EXPECT_EQ(record->epoch, 4u);
}

TEST_F(Writer, ClearRemovesEverythingButTheMetadata) {
    // An error goes to the failure pool, so that with the start event and the snapshot below there
    // are several files for the clear to remove.
    send(service_event(1, Severity::Error));
    ASSERT_TRUE(std::holds_alternative<SnapshotReply>(
        ask(PrepareSnapshotRequest{Selection{app_scope(), {}, {}, {}, false}})));
    state.incident = Incident{1, static_cast<uint64_t>(clock_->wall_ms()), "unclean_exit", {}, {}};
    ASSERT_TRUE(std::holds_alternative<Done>(ask(ClearRequest{})));
    for (const char* name : {"normal", "failure", "snapshot", "incident", "staging"})
        EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
    auto status = ask_for<DiagnosticsStatus>(StatusRequest{});
    EXPECT_EQ(status.incident, "none");
    EXPECT_FALSE(status.snapshot_id.has_value());
    EXPECT_EQ(status.interval, "cleared");
    EXPECT_TRUE(status.last_cleared_at.has_value());
    EXPECT_EQ(state.generation, 2u);
    EXPECT_TRUE(state.held.empty());
    EXPECT_TRUE(ask_for<std::vector<ScopeEntry>>(ScopesRequest{}).empty());
}

TEST_F(Writer, ScopesListsTheFirstSixtyFourInOrder) {
    state.pools = {};
    // Pushed from s169 down to s100, so the order of arrival is the reverse of the sorted order.
    // The project and the first 63 services, s169 to s107, fill the 64 places; sorting comes after
    // the cut.
    for (int i = 69; i >= 0; --i) {
        Event e = service_event(1, Severity::Info, "s" + std::to_string(100 + i));
        e.run = "run-" + std::to_string(i % 3);
        e.seq = static_cast<uint64_t>(100 - i);
        state.pool(PoolId::Normal).push_back(e);
    }
    // The first event is the one for s169, so its run shows up under p1 too, sorted after the
    // numbered ones.
    state.pool(PoolId::Normal).front().run = "run-a";
    auto scopes = ask_for<std::vector<ScopeEntry>>(ScopesRequest{});
    ASSERT_EQ(scopes.size(), 64u);
    EXPECT_EQ(scopes[0].scope, (Scope{ScopeKind::Project, "p1"}));
    EXPECT_EQ(scopes[0].runs, (std::vector<std::string>{"run-0", "run-1", "run-2", "run-a"}));
    EXPECT_EQ(scopes[1].scope, (Scope{ScopeKind::Service, "s107"}));  // s100-s106 came too late
    EXPECT_EQ(scopes.back().scope, (Scope{ScopeKind::Service, "s169"}));
    EXPECT_FALSE(scopes[0].label.has_value());
}

TEST_F(Writer, SnapshotRequestsNameTheHeldSnapshotExactly) {
    Selection all{app_scope(), {}, {}, {}, false};
    EXPECT_EQ(std::get<DiagnosticsError>(ask(ReadSnapshotRequest{"r1-1"})),
              DiagnosticsError::UnavailableRange);
    // The one event is the start event. Only one snapshot is held at a time, so the second request
    // is refused until the first is discarded.
    auto prepared = ask_for<SnapshotReply>(PrepareSnapshotRequest{all});
    EXPECT_EQ(prepared.summary.count, 1u);
    EXPECT_EQ(std::get<DiagnosticsError>(ask(PrepareSnapshotRequest{all})),
              DiagnosticsError::SnapshotExists);
    // Differs from the real id in its first character alone, which shows that ids are compared
    // exactly, for reading and for discarding.
    std::string upper = prepared.id;
    upper[0] = 'R';
    EXPECT_EQ(std::get<DiagnosticsError>(ask(ReadSnapshotRequest{upper})),
              DiagnosticsError::UnavailableRange);
    EXPECT_EQ(std::get<DiagnosticsError>(ask(DiscardSnapshotRequest{upper})),
              DiagnosticsError::UnavailableRange);
    auto read = ask_for<SnapshotReply>(ReadSnapshotRequest{prepared.id});
    EXPECT_EQ(read.bytes, prepared.bytes);
    EXPECT_TRUE(std::holds_alternative<Done>(ask(DiscardSnapshotRequest{prepared.id})));
    EXPECT_FALSE(std::filesystem::exists(file("snapshot")));
    EXPECT_EQ(std::get<DiagnosticsError>(ask(ReadSnapshotRequest{prepared.id})),
              DiagnosticsError::UnavailableRange);

    ASSERT_TRUE(std::holds_alternative<Done>(ask(ClearRequest{})));
    // No snapshot is held by now, so SnapshotExists cannot be the answer and the refusal comes
    // from the disabled setting.
    ASSERT_TRUE(std::holds_alternative<Done>(ask(SetEnabledRequest{false})));
    EXPECT_EQ(std::get<DiagnosticsError>(ask(PrepareSnapshotRequest{all})),
              DiagnosticsError::Disabled);
}

TEST_F(Writer, FlushRecordsTheOrderlyEndAndGivesUpTheStore) {
    send(service_event(1));
    send(service_event(1));  // held with a repeat until the flush
    // No one waits for this reply; the test looks at the state afterwards instead.
    RequestMessage flush{FlushRequest{}, ReplySender(nullptr)};
    // False tells the loop to end. By then the store folder and its ownership have been let go,
    // which is what lets open() succeed again below.
    EXPECT_FALSE(handle_message(state, WriterMessage(std::move(flush))));
    EXPECT_FALSE(state.folder.has_value());
    EXPECT_FALSE(state.owner.valid());
    const auto& normal = state.pool(PoolId::Normal);
    EXPECT_EQ(normal.back().event, EventName::ShutdownCompleted);
    EXPECT_EQ(normal.back().outcome, Outcome::Succeeded);
    // Index 0 is the start event and index 1 the held one. Its repeat was written before the end
    // was recorded, so it is not lost at exit.
    EXPECT_EQ(normal[1].repeat, 2u);
    // Without a store, the file requests answer "degraded"; Status still answers.
    EXPECT_EQ(std::get<DiagnosticsError>(ask(SetEnabledRequest{true})), DiagnosticsError::Degraded);
    EXPECT_EQ(std::get<DiagnosticsError>(ask(ClearRequest{})), DiagnosticsError::Degraded);
    EXPECT_EQ(ask_for<DiagnosticsStatus>(StatusRequest{}).pools.at("normal"), 0u);

    WriterState next = open();
    EXPECT_EQ(next.health, "healthy");
    EXPECT_FALSE(next.incident.has_value());
    EXPECT_FALSE(next.incident_incomplete);
    EXPECT_EQ(next.pool(PoolId::Normal).size(), 4u);  // two starts, the event, the end
}

// Between messages the loop sleeps until the end of pass has work: the release of a held entry
// that saw a repeat (one without writes nothing), else the maintenance; never while degraded.
TEST_F(Writer, TheNextPassIsDueAtTheFirstRepeatToReleaseOrTheMaintenance) {
    const SteadyTime maintenance = state.last_maintenance + 60s;
    EXPECT_EQ(next_pass_due(state), maintenance);
    send(service_event(1));
    EXPECT_EQ(next_pass_due(state), maintenance);
    clock_->advance_ms(2000);
    send(service_event(2));
    send(service_event(2));
    // The repeat makes its release due at 12 s, well before the maintenance at 60 s. The first
    // event, without a repeat, would end at 10 s but does not wake the loop.
    EXPECT_EQ(next_pass_due(state), clock_->steady() + 10s);
    clock_->advance_ms(10'000);
    end_of_pass(state);
    EXPECT_EQ(next_pass_due(state), maintenance);
    store_failed(state);
    EXPECT_EQ(next_pass_due(state), std::nullopt);
}

// Held entries whose window ended while the loop slept leave before a new event is held: a full
// list of them takes no room from the next ones, whose repeats still fold into one record.
TEST_F(Writer, EntriesThatEndedDuringASleepLeaveBeforeTheNextEvent) {
    // Errors pass the scope limit, and each has a service of its own, so all 128 are held. The
    // last is sent at 6400 ms, so 10,000 ms later even its window has just ended.
    for (uint64_t g = 1; g <= 128; ++g) {
        clock_->advance_ms(50);
        send(service_event(g, Severity::Error, "e" + std::to_string(g)));
    }
    ASSERT_EQ(state.held.size(), 128u);
    clock_->advance_ms(10'000);
    send(service_event(0));
    send(service_event(0));
    // If only the oldest entry made room, the list would still have 128 entries. One entry shows
    // that all the ended ones left together.
    EXPECT_EQ(state.held.size(), 1u);
    EXPECT_EQ(state.held.front().event.repeat, 2u);
}

TEST_F(Writer, MaintenanceRunsOnceAMinute) {
    uint64_t writes = state.metadata_writes;
    clock_->advance_ms(59'999);
    end_of_pass(state);
    EXPECT_EQ(state.metadata_writes, writes);
    // Due at exactly 60,000 ms. The pass also restarts the interval, so a second pass at the same
    // instant writes nothing.
    clock_->advance_ms(1);
    end_of_pass(state);
    EXPECT_EQ(state.metadata_writes, writes + 1);
    end_of_pass(state);
    EXPECT_EQ(state.metadata_writes, writes + 1);
}

TEST_F(StoreTest, AWriterWithoutItsStoreStillAnswersEveryRequest) {
    // Must stay alive for the whole test: while it owns the store, the second open() gets a state
    // without one.
    WriterState holder = open();
    WriterState state = open();
    ASSERT_EQ(state.health, "ownership");
    EXPECT_EQ(std::get<DiagnosticsStatus>(answer_request(state, StatusRequest{})).health,
              "ownership");
    EXPECT_TRUE(
        std::holds_alternative<std::vector<ScopeEntry>>(answer_request(state, ScopesRequest{})));
    for (WriterRequest request :
         {WriterRequest(SetEnabledRequest{false}), WriterRequest(ClearRequest{}),
          WriterRequest(PrepareSnapshotRequest{Selection{app_scope(), {}, {}, {}, false}}),
          WriterRequest(DiscardSnapshotRequest{"r1-1"}), WriterRequest(FlushRequest{})})
        EXPECT_EQ(std::get<DiagnosticsError>(answer_request(state, request)),
                  DiagnosticsError::Degraded);
    // Reading changes nothing on disk, so it answers as it would when no snapshot with that id is
    // held, not "degraded".
    EXPECT_EQ(std::get<DiagnosticsError>(answer_request(state, ReadSnapshotRequest{"r1-1"})),
              DiagnosticsError::UnavailableRange);
}

// ---- the thread -----------------------------------------------------------------------------

class WriterThread : public ::testing::Test {
  protected:
    // Starts the real thread with real time, so these tests have to synchronise through replies
    // and join() instead of moving a clock.
    DiagnosticsStart start(bool with_folder = true) {
        DiagnosticsStartOptions options;
        if (with_folder) options.data_folder = dir_.path();
        options.version = "2.0.0";
        options.timings.diagnostics_status_deadline = 10s;  // a busy disk must not fail them
        return start_diagnostics(std::move(options));
    }
    test::TempDir dir_;
};

TEST_F(WriterThread, RecordsUntilTheFlushThenEnds) {
    DiagnosticsStart started = start();
    ASSERT_TRUE(started.writer.joinable());
    EXPECT_EQ(*started.store_folder, dir_.path() / "diagnostics-v1");
    for (uint64_t g = 0; g < 10; ++g) started.handle.record(service_event(g));
    // Requests travel the same channel as events, so this reply comes after the ten events were
    // handled. That makes the checks on drops and scopes below free of races.
    DiagnosticsStatus status = started.handle.status();
    EXPECT_TRUE(status.healthy);
    EXPECT_EQ(status.dropped, 0u);
    EXPECT_NE(status.retained_to, std::nullopt);
    auto scopes = started.handle.request_writer(ScopesRequest{}, 1000ms);
    ASSERT_TRUE(scopes.ok());
    EXPECT_EQ(std::get<std::vector<ScopeEntry>>(*scopes).size(), 3u);  // app, p1, s1

    started.handle.flush();
    started.writer.join();  // the writer ends after answering
    auto after = started.handle.request_writer(StatusRequest{}, 1000ms);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), DiagnosticsError::Degraded);
    uint64_t dropped = started.handle.shared().dropped.load();
    started.handle.record(service_event(99));
    EXPECT_EQ(started.handle.shared().dropped.load(), dropped + 1);
    EXPECT_EQ(started.handle.status().health, "unavailable_writer");

    // The next run finds a clean end and the ten events.
    auto shared = create_diagnostics().handle.shared_ptr();
    // A fresh shared state stands for the next process. The folder can be opened only because the
    // flushed writer gave up its ownership.
    WriterState next = open_store(*started.store_folder, "2.0.0", shared);
    EXPECT_FALSE(next.incident.has_value());
    // The first start, ten events, the recorded end and the start of this opening: 13 records.
    EXPECT_EQ(next.pool(PoolId::Normal).size(), 1u + 10 + 1 + 1);
}

// With nothing to do the thread sleeps: it does not wake between messages until work is due.
TEST_F(WriterThread, AnIdleWriterDoesNotWakeUp) {
    DiagnosticsStart started = start();
    ASSERT_TRUE(started.handle.status().healthy);  // the store is open and the loop waits
    auto tid = test::thread_named("diagnostics");
    ASSERT_TRUE(tid.has_value());
    // Counts the context switches of that one thread. A loop that polled every 100 ms would add
    // about 15 in this time; neither a release nor the maintenance falls due within 1.5 s.
    uint64_t before = test::thread_switches(*tid);
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(test::thread_switches(*tid) - before, 2u);
    started.handle.flush();
    started.writer.join();
}

TEST_F(WriterThread, ClosingTheChannelWithoutAFlushLeavesAnUncleanEnd) {
    std::optional<std::filesystem::path> folder;
    {
        DiagnosticsStart started = start();
        folder = started.store_folder;
        started.handle.record(service_event(1, Severity::Error));
        // Waits for the reply, so the error is known to be stored before the channel closes.
        EXPECT_TRUE(started.handle.status().healthy);
        std::thread writer = std::move(started.writer);
        // Assigning a new handle destroys the old one and with it the last sender. The writer ends
        // only when the channel closes, so without this step join() would wait forever.
        started.handle = create_diagnostics().handle;  // the last sender goes
        writer.join();
    }
    auto shared = create_diagnostics().handle.shared_ptr();
    WriterState next = open_store(*folder, "2.0.0", shared);
    ASSERT_TRUE(next.incident.has_value());
    EXPECT_EQ(next.incident->kind, "unclean_exit");
    EXPECT_EQ(next.incident->events.size(), 3u);  // the head, the error, the start
}

TEST_F(WriterThread, WithoutADataFolderEverythingIsDegraded) {
    DiagnosticsStart started = start(false);
    EXPECT_FALSE(started.writer.joinable());
    EXPECT_FALSE(started.store_folder.has_value());
    // There is no writer to take the events, so each one is counted as dropped at once and
    // status() answers from the shared state alone.
    started.handle.record(service_event(1));
    started.handle.record(service_event(2));
    DiagnosticsStatus status = started.handle.status();
    EXPECT_TRUE(status.enabled);
    EXPECT_FALSE(status.healthy);
    EXPECT_EQ(status.health, "unavailable_writer");
    EXPECT_EQ(status.dropped, 2u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(started.handle.request_writer(ClearRequest{}, 1000ms).error(),
              DiagnosticsError::Degraded);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);  // at once, not at the deadline
}

}  // namespace
}  // namespace qv
