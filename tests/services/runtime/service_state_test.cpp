// Generations, revisions, failures, the refusals of prepare_start and the exit recording.

#include "services/readiness.hpp"
#include "services/service_exit.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

// Drives the functions that change service records directly, with no process launched, and checks
// what each change leaves behind. A record comes either from a prepared start that is then parked,
// or from being written straight into the manager's map. A test passes the record's generation to
// the function under check, then compares three outputs: the record itself, the events sent to the
// shell, and the events drained from the recorder. The last two are separate streams, so a test
// that counts both has to empty both first.
class ServiceStateTest : public RuntimeTest {
  protected:
    // Prepares a run without launching it: the record stays starting with no process.
    uint64_t prepare(const Service& s) {
        auto prepared = begin_start(manager, shell, s);
        EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
        // EXPECT_TRUE does not end the method, so a refused start must leave here before prepared
        // is dereferenced; the caller then gets generation 0.
        if (!prepared) return 0;
        // Read before the move on the next line, after which prepared must not be relied on.
        uint64_t gen = prepared->generation;
        parked_.push_back(std::move(*prepared));
        return gen;
    }

    // Puts a record in place as the other parts of the runtime leave it.
    void put(const std::string& id, const std::function<void(ServiceRuntime&)>& shape) {
        // The lock is held until the method returns, so shape runs under it and should only touch
        // the record it is given.
        auto services = manager->services.lock();
        ServiceRuntime r = new_service_runtime("proj");
        // Both numbers come from the manager's own counters, so the record fits in with those made
        // by real starts. They are set before shape runs, which may therefore override them.
        r.generation = manager->next_generation();
        r.revision = manager->next_revision();
        shape(r);
        (**services)[id] = std::move(r);
    }

    template <class F>
    auto read(const std::string& id, F&& fn) {
        // The plain auto return type drops references, so the caller gets a copy made while the
        // lock is held. The lookup uses at, so an id without a record is an error and does not
        // create one.
        auto services = manager->services.lock();
        return fn((*services)->at(id));
    }

    // Keeps each prepared start alive until the fixture goes, instead of letting it be destroyed
    // when the helper that made it returns.
    std::vector<PreparedStart> parked_;
};

TEST_F(ServiceStateTest, GenerationsAndRevisionsRiseAcrossServices) {
    uint64_t g1 = prepare(service("a", "true"));
    uint64_t g2 = prepare(service("b", "true"));
    // One counter serves all services of the manager: two starts in a row differ by exactly 1
    // although their ids differ.
    EXPECT_EQ(g2, g1 + 1);
    // Changes of different services get revisions in the order of the changes.
    set_service_failure(*shell, *manager, "b", g2, FailureKind::Spawn, "one");
    set_service_failure(*shell, *manager, "a", g1, FailureKind::Spawn, "two");
    auto seen = shell->events_named("service-status");
    // Two events come from the prepared starts and two from the failures.
    ASSERT_EQ(seen.size(), 4u);
    // Starting from 0 also requires the first revision to be above 0.
    uint64_t last = 0;
    for (const auto& e : seen) {
        uint64_t rev = e.payload["revision"];
        EXPECT_GT(rev, last);
        last = rev;
    }
    // b was prepared second but failed first, so its failure has to come before a's.
    EXPECT_EQ(seen[2].payload["service_id"], "b");
    EXPECT_EQ(seen[3].payload["service_id"], "a");
}

// The limit counts characters, not bytes. A euro sign takes 3 bytes in UTF-8, so 600 of them are
// 1800 bytes and the kept 512 are 1536. A cut at 512 bytes would keep 170 signs and split the next
// one.
TEST_F(ServiceStateTest, FailureMessagesAreCutAt512Characters) {
    std::string euros;
    for (int i = 0; i < 600; ++i) euros += "€";
    uint64_t g = prepare(service("a", "true"));
    set_service_failure(*shell, *manager, "a", g, FailureKind::Spawn, euros);
    auto status = statuses_of("a").back();
    EXPECT_EQ(status["process_status"], "crashed");
    std::string message = status["failure"]["message"];
    EXPECT_EQ(message, euros.substr(0, 512 * 3));

    uint64_t g2 = prepare(service("b", "true"));
    set_service_failure(*shell, *manager, "b", g2, FailureKind::Spawn, std::string(600, 'x'));
    std::string ascii = statuses_of("b").back()["failure"]["message"];
    EXPECT_EQ(ascii.size(), 512u);
}

TEST_F(ServiceStateTest, LateStepsOfAnOldRunChangeNothing) {
    uint64_t g = prepare(service("a", "true"));
    // Taken after the prepared start has sent its own event, so any growth comes from the late
    // steps below.
    size_t before = shell->events().size();
    set_service_failure(*shell, *manager, "a", g - 1, FailureKind::Spawn, "old generation");
    // Neither a generation ahead of the record's nor an id without a record is accepted; false
    // tells the caller that nothing was recorded.
    EXPECT_FALSE(record_service_exit(*manager, *shell, "a", g + 5, ProcessStatus::Crashed, 1));
    EXPECT_FALSE(record_service_exit(*manager, *shell, "none", g, ProcessStatus::Crashed, 1));
    read("a", [](ServiceRuntime& r) {
        r.stop_requested->store(true);
        return 0;
    });
    // The generation matches this time, so the stop flag alone makes the failure be ignored.
    set_service_failure(*shell, *manager, "a", g, FailureKind::Spawn, "after a stop request");
    EXPECT_EQ(shell->events().size(), before);
    // The event count would miss a record changed silently, so the status is checked as well.
    EXPECT_EQ(read("a", [](ServiceRuntime& r) { return r.process_status; }),
              ProcessStatus::Starting);
}

TEST_F(ServiceStateTest, ProcessStateEventsNameTheState) {
    put("a", [](ServiceRuntime& r) {
        r.process_status = ProcessStatus::Crashed;
        r.exit_code = -1;
    });
    uint64_t g = read("a", [](ServiceRuntime& r) { return r.generation; });
    drain_events();
    record_process_state(*shell, *manager, "a", ProcessStatus::Crashed, -1, g);
    put("b", [](ServiceRuntime& r) {
        r.process_status = ProcessStatus::Adopted;
        r.owned = false;
    });
    uint64_t gb = read("b", [](ServiceRuntime& r) { return r.generation; });
    record_process_state(*shell, *manager, "b", ProcessStatus::Adopted, std::nullopt, gb);
    // Another state than the record's: nothing.
    record_process_state(*shell, *manager, "b", ProcessStatus::Running, std::nullopt, gb);

    auto events = drain_events();
    // Three calls were made, but the one whose state differs from the record's adds no event, and
    // no service-status either.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].severity, Severity::Error);
    EXPECT_EQ(events[0].outcome, Outcome::Failed);
    EXPECT_EQ(fact(events[0], "state"), "exited");
    EXPECT_EQ(fact(events[0], "exit_code"), "-1");
    EXPECT_EQ(fact(events[0], "ownership"), "owned");
    EXPECT_EQ(fact(events[0], "generation"), std::to_string(g));
    EXPECT_EQ(fact(events[1], "state"), "running");
    EXPECT_EQ(fact(events[1], "ownership"), "adopted");
    EXPECT_EQ(events[1].outcome, Outcome::Observed);
    auto statuses = shell->events_named("service-status");
    ASSERT_EQ(statuses.size(), 2u);
    // The exit code stays signed in the payload.
    EXPECT_EQ(statuses[0].payload["exit_code"], -1);
}

TEST_F(ServiceStateTest, PrepareStartRefusals) {
    // Checks a refusal's text and that it gave back its place at the admission gate. The ASSERT
    // only leaves this lambda, so the remaining cases still run. It is used only before the first
    // accepted start, since accepted ones are parked.
    auto check_unchanged = [&](const char* what, Status result, const std::string& expected) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), expected);
        auto gate = manager->admission->snapshot();
        EXPECT_EQ(gate.runtime_operations, 0u);
    };
    // Calls prepare_start itself so that a case can choose the recovery expectation and the
    // expected generation. The operation is moved in, so a refusal has to close it.
    auto attempt = [&](const Service& s, std::optional<RecoveryExpectation> rec,
                       std::optional<uint64_t> expected) -> Status {
        Operation op =
            Operation::begin(manager->recorder(), new_event(EventName::ServiceOperation,
                                                            service_scopes(s.project_id, s.id),
                                                            Severity::Info, Outcome::Requested)
                                                      .with_fact("kind", "start")
                                                      .with_fact("ownership", "owned"));
        auto r = prepare_start(manager, shell, s, std::move(op), std::move(rec), expected);
        if (!r) return fail(r.error());
        parked_.push_back(std::move(*r));
        return {};
    };

    put("pending", [](ServiceRuntime& r) {
        r.process_status = ProcessStatus::Crashed;
        r.recovery =
            RecoveryState{"op-1", RecoveryAction::Retry, RecoveryPhase::Pending, std::nullopt};
    });
    uint64_t pending_gen = read("pending", [](ServiceRuntime& r) { return r.generation; });
    put("running", [](ServiceRuntime& r) { r.process_status = ProcessStatus::Running; });
    put("seven", [](ServiceRuntime& r) { r.process_status = ProcessStatus::Stopped; });
    uint64_t seven_gen = read("seven", [](ServiceRuntime& r) { return r.generation; });
    // Drops what the setup produced, so that the checks after the refusals see only what those
    // caused.
    shell->clear();
    drain_events();

    Service bad = service("ready", "true");
    bad.readiness = ReadinessConfig{"http", "http://localhost:0"};
    check_unchanged("invalid readiness", attempt(bad, std::nullopt, std::nullopt),
                    "invalid-readiness");
    check_unchanged("expected generation differs",
                    attempt(service("seven", "true"), std::nullopt, seven_gen + 100),
                    "state-changed");
    check_unchanged("expected generation of a service that never ran",
                    attempt(service("never", "true"), std::nullopt, 5), "state-changed");
    // A start that names no recovery may not overtake a pending one.
    check_unchanged("recovery in progress",
                    attempt(service("pending", "true"), std::nullopt, std::nullopt),
                    "state-changed");
    // The generation is right here and only the operation id is wrong, so both parts of the
    // expectation have to match.
    check_unchanged(
        "recovery expectation with another operation",
        attempt(service("pending", "true"), RecoveryExpectation{"op-2", pending_gen}, std::nullopt),
        "state-changed");
    check_unchanged("recovery expectation without a record",
                    attempt(service("none", "true"), RecoveryExpectation{"op-1", 1}, std::nullopt),
                    "state-changed");
    check_unchanged("already running",
                    attempt(service("running", "true"), std::nullopt, std::nullopt),
                    "service is already running");
    EXPECT_TRUE(shell->events().empty()) << "a refusal emitted something";
    // Each refused operation closed as failed with category unknown.
    auto events = drain_events();
    size_t failed = 0;
    for (const auto& e : events)
        if (e.outcome == Outcome::Failed && fact(e, "category") == "unknown") ++failed;
    // One refusal for readiness, two for the expected generation, three for recovery and one for
    // the running service.
    EXPECT_EQ(failed, 7u);

    // Finalization refuses with the gate's text.
    auto begun = begin_update_finalization(*manager, false, *shell);
    ASSERT_TRUE(begun);
    check_unchanged("finalizing", attempt(service("x", "true"), std::nullopt, std::nullopt),
                    "Update finalization is in progress.");
    // Without this the gate would still refuse the starts below.
    abort_update_finalization(*manager);

    // The recovery retry with the matching expectation may start; so may an agent start that
    // expects generation 0 of a service that never ran.
    EXPECT_TRUE(attempt(service("pending", "true"), RecoveryExpectation{"op-1", pending_gen},
                        std::nullopt));
    EXPECT_TRUE(attempt(service("never", "true"), std::nullopt, 0));
    // seven_gen was read before the refused attempt on this service, so its success also shows
    // that the refusal did not advance the generation.
    EXPECT_TRUE(attempt(service("seven", "true"), std::nullopt, seven_gen));
}

TEST_F(ServiceStateTest, QuittingRefusesTheStartBeforeAnythingHappens) {
    manager->shutdown();
    auto r = start_service(shell, manager, service("a", "true"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "application is quitting");
    EXPECT_TRUE(shell->events().empty());
}

TEST_F(ServiceStateTest, AStartReplacesTheOldRecordAndDropsItsMetricsSample) {
    put("a", [](ServiceRuntime& r) {
        r.process_status = ProcessStatus::Crashed;
        r.exit_code = 3;
        r.failure = ServiceFailure{FailureKind::Exit, "Process exited with code 3"};
        r.metrics = ServiceMetrics{1.5f, 1024};
    });
    // Leaves only the events of the new start to be counted.
    shell->clear();
    Service s = service("a", "true");
    s.readiness = ReadinessConfig{"http", "http://localhost:3000"};
    prepare(s);
    auto events = shell->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "service-status");
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(dump_json(events[0].payload["readiness"]),
              R"({"kind":"waiting","url":"http://localhost:3000","slow":false,"elapsed_ms":0,)"
              R"("last_result":"pending","http_status":null})");
    EXPECT_TRUE(events[0].payload["failure"].is_null());
    EXPECT_TRUE(events[0].payload["exit_code"].is_null());
    EXPECT_EQ(events[1].event, "service-metrics");
    // The null entry tells the shell to drop the sample that the replaced record held.
    EXPECT_EQ(dump_json(events[1].payload), R"({"metrics":{"a":null}})");

    shell->clear();
    prepare(service("fresh", "true"));
    // No earlier record means no sample to drop, so no metrics event is sent.
    EXPECT_TRUE(shell->events_named("service-metrics").empty());
}

TEST_F(ServiceStateTest, ExitRecordingClassifiesAndKeepsLaunchFailures) {
    struct Case {
        const char* name;
        bool stop_requested;
        std::optional<int32_t> code;
        bool crash;
    };
    // A requested stop is never a crash, whatever the code: code 1 counts as one only without the
    // request. Otherwise just code 0 is clean, and a missing code is a crash.
    const std::vector<Case> cases = {{"clean", false, 0, false},
                                     {"code 1", false, 1, true},
                                     {"no code", false, std::nullopt, true},
                                     {"stopped", true, 1, false},
                                     {"negative", false, -1, true}};
    for (const auto& c : cases)
        EXPECT_EQ(exit_is_crash(c.stop_requested, c.code), c.crash) << c.name;

    put("t", [](ServiceRuntime& r) {
        r.process_status = ProcessStatus::Crashed;
        r.failure = ServiceFailure{FailureKind::Terminal, "Terminal ownership registration failed"};
    });
    uint64_t g = read("t", [](ServiceRuntime& r) { return r.generation; });
    // The exit is recorded, yet the failure already on the record stays: it names the earlier
    // cause, which a plain exit failure would hide.
    EXPECT_TRUE(record_service_exit(*manager, *shell, "t", g, ProcessStatus::Crashed, 1));
    EXPECT_EQ(read("t", [](ServiceRuntime& r) { return r.failure->kind; }), FailureKind::Terminal);

    // pid and readiness are filled in so that the checks below can see them being cleared by the
    // exit.
    put("c", [](ServiceRuntime& r) {
        r.process_status = ProcessStatus::Running;
        r.pid = 4242;
        r.readiness = initial_readiness("http://localhost:1");
    });
    uint64_t gc = read("c", [](ServiceRuntime& r) { return r.generation; });
    EXPECT_TRUE(
        record_service_exit(*manager, *shell, "c", gc, ProcessStatus::Crashed, -1073741510));
    auto st = statuses_of("c").back();
    // A large negative code has to reach both the field and the message without turning into an
    // unsigned number.
    EXPECT_EQ(st["exit_code"], -1073741510);
    EXPECT_EQ(st["failure"]["message"], "Process exited with code -1073741510");
    EXPECT_TRUE(st["readiness"].is_null());
    EXPECT_FALSE(read("c", [](ServiceRuntime& r) { return r.pid.has_value(); }));

    // Idle clears failure, conflict and recovery.
    put("i", [](ServiceRuntime& r) {
        r.process_status = ProcessStatus::Starting;
        r.failure = ServiceFailure{FailureKind::Exit, std::nullopt};
        r.conflict = PortConflict{};
        r.recovery = RecoveryState{"x", RecoveryAction::Retry, RecoveryPhase::Error, std::nullopt};
    });
    uint64_t gi = read("i", [](ServiceRuntime& r) { return r.generation; });
    EXPECT_TRUE(record_service_exit(*manager, *shell, "i", gi, ProcessStatus::Idle, std::nullopt));
    auto idle = statuses_of("i").back();
    EXPECT_EQ(idle["status"], "idle");
    EXPECT_TRUE(idle["failure"].is_null() && idle["conflict"].is_null() &&
                idle["recovery"].is_null());
}

}  // namespace
}  // namespace qv::test
