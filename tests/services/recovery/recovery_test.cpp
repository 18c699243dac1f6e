// Recovery against real holders: a Node server started outside the program holds the port a
// Node service needs; the service crashes, the conflict names the holder, and "recover_service"
// adopts it, replaces it or retries once it is gone. Teardown shuts the manager down and checks
// that no process of the test is left.

#include "services/recovery.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <set>

#include "platform/proc.hpp"
#include "platform/process_metrics.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "services/metrics.hpp"
#include "support/recovery_fixture.hpp"

namespace qv::test {
namespace {

std::string recovery_text(const OrderedJson& status) {
    const auto& r = status["recovery"];
    if (r.is_null()) return "null";
    return r["action"].get<std::string>() + "/" + r["phase"].get<std::string>() + "/" +
           (r["error"].is_null() ? std::string("-") : r["error"].get<std::string>());
}

TEST_F(RecoveryTest, AdoptTakesOverTheOutsideServerAndStopEndsIt) {
    OutsideServer holder(dir.path(), marker());
    ASSERT_TRUE(holder.ok());
    Service svc = node_service("web", holder.port());
    save({svc});

    // The first start of a service that never ran is a retry of generation 0.
    auto crashed = crash_on_held_port(svc);
    ASSERT_TRUE(crashed);
    auto statuses = statuses_of("web");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(recovery_text(statuses.front()), "retry/pending/-");
    const OrderedJson& c = (*crashed)["conflict"];
    EXPECT_EQ(c["match_kind"], "exact");
    EXPECT_EQ(c["default_action"], "adopt");
    // Node's "::" listener also takes IPv4: one holder per listing line, one process.
    ASSERT_FALSE(c["holders"].empty());
    for (const auto& h : c["holders"]) {
        EXPECT_EQ(h["pid"], holder.pid());
        EXPECT_EQ(h["name"], "node");
        EXPECT_EQ(h["identity"], *process_identity(holder.pid()));
    }
    const size_t holder_count = c["holders"].size();

    uint64_t generation = (*crashed)["generation"];
    EXPECT_EQ(recover("web", generation, c["issue_revision"].get<uint64_t>(), "adopt"), "null");
    with_record("web", [&](ServiceRuntime& r) {
        EXPECT_EQ(r.process_status, ProcessStatus::Adopted);
        EXPECT_GT(r.generation, generation);
        EXPECT_FALSE(r.owned);
        EXPECT_EQ(r.pid, holder.pid());
        EXPECT_EQ(r.adopted_pids, std::vector<uint32_t>(holder_count, holder.pid()));
        EXPECT_FALSE(r.conflict);
        EXPECT_FALSE(r.recovery);
    });
    auto last = statuses_of("web").back();
    EXPECT_EQ(last["status"], "adopted");
    EXPECT_EQ(last["recovery"], nullptr);
    EXPECT_EQ(system_lines("web").back(),
              "quorvane: adopted running process (pid " + std::to_string(holder.pid()) +
                  ") on :" + std::to_string(holder.port()) +
                  " \u2014 tracking it, but its output is not captured");

    EXPECT_EQ(call("stop_service", {{"serviceId", "web"}}), "null");
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(holder.pid())); }));
}

TEST_F(RecoveryTest, ReplaceEndsOnlyTheHolderThenStartsTheService) {
    TempDir other;
    // The holder's own child does not hold the port and is not ended with it.
    OutsideServer holder(other.path(), marker(), "(exec -a " + marker() + "-child sleep 30) & ");
    ASSERT_TRUE(holder.ok());
    auto crashed = crash_against(holder);
    ASSERT_TRUE(crashed);
    const OrderedJson& c = (*crashed)["conflict"];
    EXPECT_EQ(c["match_kind"], "none");
    EXPECT_EQ(c["default_action"], "kill");
    uint64_t generation = (*crashed)["generation"];
    ASSERT_EQ(live_pids_with(marker() + "-child").size(), 1u);

    std::vector<Event> before = drain_events();
    EXPECT_EQ(recover("web", generation, c["issue_revision"].get<uint64_t>(), "replace"), "null");
    EXPECT_TRUE(process_gone(static_cast<pid_t>(holder.pid())));
    EXPECT_EQ(live_pids_with(marker() + "-child").size(), 1u);
    auto running = wait_running_after("web", generation);
    ASSERT_TRUE(running);
    EXPECT_EQ((*running)["recovery"], nullptr);
    EXPECT_EQ((*running)["conflict"], nullptr);

    // The recovery's operation is a restart; the retry's start opens its own.
    std::vector<std::string> kinds;
    for (const auto& e : drain_events()) {
        if (e.event == EventName::ServiceOperation && e.outcome == Outcome::Requested)
            kinds.push_back(fact(e, "kind"));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"restart", "start"}));
    EXPECT_EQ(call("stop_service", {{"serviceId", "web"}}), "null");
}

TEST_F(RecoveryTest, RetryOrReplaceAfterTheHolderWentAwayStartsTheService) {
    for (const std::string action : {"retry", "replace"}) {
        SCOPED_TRACE(action);
        std::optional<OrderedJson> crashed;
        Service svc;
        {
            OutsideServer holder(dir.path(), marker());
            ASSERT_TRUE(holder.ok());
            svc = node_service("web-" + action, holder.port());
            save({svc});
            crashed = crash_on_held_port(svc);
            ASSERT_TRUE(crashed);
        }  // the holder ends here
        uint64_t generation = (*crashed)["generation"];
        uint64_t issue = (*crashed)["conflict"]["issue_revision"];
        EXPECT_EQ(recover(svc.id, generation, issue, action), "null");
        EXPECT_TRUE(wait_running_after(svc.id, generation));
        EXPECT_EQ(call("stop_service", {{"serviceId", svc.id}}), "null");
    }
}

// The conflict the user saw names the holder's pid with another identity, as after the pid was
// reused: nothing is killed, and the conflict is recorded again as it is now.
TEST_F(RecoveryTest, ReplaceOfAHolderWhosePidWasReusedKillsNothing) {
    OutsideServer holder(dir.path(), marker());
    ASSERT_TRUE(holder.ok());
    auto crashed = crash_against(holder);
    ASSERT_TRUE(crashed);
    uint64_t generation = (*crashed)["generation"];
    const std::string fake = std::to_string(holder.pid()) + ":0:1";
    uint64_t issue = with_record("web", [&](ServiceRuntime& r) {
        for (auto& h : r.conflict->holders) h.identity = fake;
        return r.conflict->issue_revision;
    });

    EXPECT_EQ(recover("web", generation, issue, "replace"), R"(reject:"conflict-changed")");
    EXPECT_TRUE(process_alive(holder.pid()));
    with_record("web", [&](ServiceRuntime& r) {
        ASSERT_TRUE(r.conflict);
        EXPECT_GT(r.conflict->issue_revision, issue);
        for (const auto& h : r.conflict->holders)
            EXPECT_EQ(h.identity, process_identity(holder.pid()));
        ASSERT_TRUE(r.recovery);
        EXPECT_EQ(r.recovery->action, RecoveryAction::Replace);
        EXPECT_EQ(r.recovery->phase, RecoveryPhase::Error);
        EXPECT_EQ(r.recovery->error, "conflict-changed");
    });

    // The holder's own check, asked directly: the identity no longer matches.
    uint64_t now = with_record("web", [](ServiceRuntime& r) { return r.generation; });
    with_record("web", [&](ServiceRuntime& r) {
        r.recovery =
            RecoveryState{"op-direct", RecoveryAction::Replace, RecoveryPhase::Pending, {}};
    });
    RecoveryRequest q{"web", "op-direct", RecoveryAction::Replace, now, manager, shell, {}};
    PortHolder stale;
    stale.pid = holder.pid();
    stale.pgid = holder.pid();
    stale.identity = fake;
    auto killed = kill_conflict_holder(q, stale);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "conflict-changed");
    EXPECT_TRUE(process_alive(holder.pid()));
}

// Processes this program may not signal (another user's workers when it is not root, or pid 1)
// hold the holder's socket too: neither adopt nor replace could free the port. Both answer
// "not-eligible" and end nothing, and a system line names who keeps the port.
TEST_F(RecoveryTest, AHolderSharedWithProcessesOutOfReachIsNeitherAdoptedNorEnded) {
    manager->port_sources.sharing = [](int32_t pid, uint16_t port) {
        SocketSharing sharing = listening_socket_sharing(pid, port);
        sharing.keepers.push_back({4242, 65534, "nginx"});
        return sharing;
    };
    OutsideServer holder(dir.path(), marker());
    ASSERT_TRUE(holder.ok());
    auto crashed = crash_against(holder);
    ASSERT_TRUE(crashed);
    uint64_t generation = (*crashed)["generation"];
    uint64_t issue = (*crashed)["conflict"]["issue_revision"];
    const std::string line = "quorvane: port :" + std::to_string(holder.port()) +
                             " is also held by processes that cannot be ended from here: pid "
                             "4242 (nobody, nginx)";
    for (const std::string action : {"adopt", "replace"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(recover("web", generation, issue, action), R"(reject:"not-eligible")");
        EXPECT_TRUE(process_alive(holder.pid()));
        EXPECT_EQ(system_lines("web").back(), line);
        EXPECT_EQ(recovery_of("web"), action + "/error/not-eligible");
    }

    // The holder's own end, asked directly, refuses such a holder too.
    with_record("web", [&](ServiceRuntime& r) {
        r.recovery =
            RecoveryState{"op-direct", RecoveryAction::Replace, RecoveryPhase::Pending, {}};
    });
    RecoveryRequest q{"web", "op-direct", RecoveryAction::Replace, generation, manager, shell, {}};
    PortHolder kept = with_record("web", [](ServiceRuntime& r) { return r.conflict->holders[0]; });
    ASSERT_FALSE(kept.keepers.empty());
    auto killed = kill_conflict_holder(q, kept);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "not-eligible");
    EXPECT_TRUE(process_alive(holder.pid()));
}

// A kill is not instant: for a while the ended holder may still show in the listing under its
// pid, without an identity (a zombie leader whose threads are still exiting). That is the holder
// on its way out, not someone new: replace waits for the port instead of calling it changed.
TEST_F(RecoveryTest, ReplaceWaitsOutAHolderStillClosingItsSockets) {
    SpawnOptions o;
    o.program = "/bin/bash";
    o.args = {"-c", "exec -a " + marker() + " sleep 30"};
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned);
    Child holder = std::move(spawned->child);
    const uint32_t pid = static_cast<uint32_t>(holder.pid());
    ASSERT_TRUE(eventually([&] { return read_cmdline(std::to_string(pid)).find(marker()) == 0; }));
    // The listing shows the holder while it lives, and twice more once it has been ended.
    auto after_end = std::make_shared<std::atomic<int>>(0);
    const std::string line = "TCP 127.0.0.1:1 0.0.0.0:0 LISTENING " + std::to_string(pid) + "\n";
    manager->port_sources.netstat_text =
        [pid, line, after_end](const ListenerHolders&) -> Result<std::string> {
        if (process_identity(pid) || after_end->fetch_add(1) < 2) return line;
        return std::string();
    };
    Service svc = service("web",
                          "echo 'Error: listen EADDRINUSE: address already in use "
                          "127.0.0.1:1'; exit 1");
    save({svc});
    auto crashed = crash_on_held_port(svc);
    ASSERT_TRUE(crashed);
    EXPECT_EQ((*crashed)["conflict"]["holders"][0]["pid"], pid);

    EXPECT_EQ(recover("web", (*crashed)["generation"],
                      (*crashed)["conflict"]["issue_revision"].get<uint64_t>(), "replace"),
              "null");
    EXPECT_GE(after_end->load(), 3);
    EXPECT_TRUE(process_gone(static_cast<pid_t>(pid)));
}

// A pre-fork server holds the port: a master and the two workers it forked serve from one
// socket. That is one holder, shown with its master; adopt takes all three processes, the stop
// of the adopted service ends all three, and replace ends all three before it waits for the port.
class PreforkHolderTest : public RecoveryTest {
  protected:
    void SetUp() override {
        // With spare_workers, a kill reaches the master alone.
        ProcessTreeOps trees = platform_process_trees();
        trees.kill_identity = [this](uint32_t pid, std::string_view identity) {
            if (spare_workers && pid != server->pid()) return KillStatus{};
            return kill_by_identity(pid, identity);
        };
        use_manager(recovery_timings(), trees);
        server.emplace("127.0.0.1", dir.path().string(), marker(), options);
        ASSERT_TRUE(server->ok());
        processes = server->workers();
        ASSERT_EQ(processes.size(), 2u);
        processes.insert(processes.begin(), server->pid());
        svc = service("web", "exec -a " + marker() + " " + qv_listen_path() + " 127.0.0.1 " +
                                 std::to_string(server->port()));
        save({svc});
        crashed = crash_on_held_port(svc);
        ASSERT_TRUE(crashed);
        generation = (*crashed)["generation"];
        issue = (*crashed)["conflict"]["issue_revision"];
    }

    bool all_gone() const {
        return std::all_of(processes.begin(), processes.end(),
                           [](uint32_t pid) { return process_gone(static_cast<pid_t>(pid)); });
    }

    // Nobody listens on the server's port: it can be bound again.
    bool port_free() const {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::listen(fd.get(), 1) == 0;
    }

    // Adopt takes the master and its workers; the stop then ends every one of them, and the
    // card reads "stopped" only once the port is free.
    void adopt_then_stop() {
        EXPECT_EQ(recover("web", generation, issue, "adopt"), "null");
        std::vector<std::pair<uint32_t, std::string>> expected;
        for (uint32_t pid : processes)
            expected.emplace_back(pid, process_identity(pid).value_or("?"));
        with_record("web", [&](ServiceRuntime& r) {
            EXPECT_EQ(r.process_status, ProcessStatus::Adopted);
            EXPECT_EQ(r.pid, server->pid());
            auto adopted = r.adopted_identities;
            std::sort(adopted.begin(), adopted.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(adopted, expected);
            auto pids = r.adopted_pids;
            std::sort(pids.begin(), pids.end());
            EXPECT_EQ(pids, (std::vector<uint32_t>{expected[0].first, expected[1].first,
                                                   expected[2].first}));
        });
        stop_and_see_the_port_free();
    }

    // Runs the metrics sampler's passes, which end an adopted run, until the card reads
    // stopped.
    bool sampled_until_stopped() {
        ProcessTable table(1);
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            sample_metrics(*manager, *shell, table, 1);
            if (wait_status("web", "stopped", 100)) return true;
        }
        return false;
    }

    void stop_and_see_the_port_free() {
        EXPECT_EQ(call("stop_service", {{"serviceId", "web"}}), "null");
        ASSERT_TRUE(sampled_until_stopped());
        EXPECT_TRUE(port_free()) << "the card reads stopped while the port is still served";
        EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
    }

    void replace_in_one_try() {
        EXPECT_EQ(recover("web", generation, issue, "replace"), "null");
        EXPECT_TRUE(eventually([&] { return all_gone(); }));
        auto running = wait_running_after("web", generation);
        ASSERT_TRUE(running);
        EXPECT_EQ((*running)["recovery"], nullptr);
        EXPECT_EQ(call("stop_service", {{"serviceId", "web"}}), "null");
    }

    // The fixture's options, set by a derived test before SetUp.
    std::vector<std::string> options;
    std::atomic<bool> spare_workers{false};
    std::optional<PreforkServer> server;
    std::vector<uint32_t> processes;  // the master first
    Service svc;
    std::optional<OrderedJson> crashed;
    uint64_t generation = 0;
    uint64_t issue = 0;
};

TEST_F(PreforkHolderTest, AdoptTakesEveryProcessAndTheStopEndsThemAll) {
    const OrderedJson& c = (*crashed)["conflict"];
    ASSERT_EQ(c["holders"].size(), 1u);
    EXPECT_EQ(c["holders"][0]["pid"], server->pid());
    EXPECT_EQ(c["match_kind"], "exact");
    EXPECT_EQ(c["default_action"], "adopt");
    adopt_then_stop();
}

TEST_F(PreforkHolderTest, ReplaceEndsEveryProcessAndStartsTheServiceInOneTry) {
    replace_in_one_try();
}

// Workers that outlive their master hold the port in turn, each shown as the holder once the
// one before it has gone: they are the holder that was ended, not newcomers, so replace waits for
// them, ends them once more, and gives up rather than call the conflict changed.
TEST_F(PreforkHolderTest, WorkersOutlivingTheirMasterAreNoNewcomers) {
    spare_workers = true;
    EXPECT_EQ(recover("web", generation, issue, "replace"), R"(reject:"port-not-free")");
    EXPECT_TRUE(process_gone(static_cast<pid_t>(server->pid())));
    EXPECT_TRUE(process_alive(processes[1]) && process_alive(processes[2]));
    server.reset();  // its process group, workers included
}

// Connects to the port and reads the pid of the process that served the connection.
uint32_t served_by(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    std::string text;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
    return text.empty() ? 0 : static_cast<uint32_t>(std::stoul(text));
}

// As gunicorn --max-requests 1: each worker ends after one request and the master forks a new
// one from the adopted socket. The stop ends the workers forked after the adoption too.
class RecyclingPreforkTest : public PreforkHolderTest {
  protected:
    RecyclingPreforkTest() { options = {"--recycle"}; }
};

TEST_F(RecyclingPreforkTest, TheAdoptedStopEndsWorkersForkedAfterTheAdoption) {
    EXPECT_EQ(recover("web", generation, issue, "adopt"), "null");
    std::set<uint32_t> served;
    for (int i = 0; i < 3; ++i) served.insert(served_by(server->port()));
    EXPECT_EQ(served.size(), 3u) << "each request has a worker of its own";
    EXPECT_FALSE(served.count(0));
    // The first request took an adopted worker, which ended: a worker forked after the adoption
    // serves now.
    ASSERT_TRUE(eventually([&] {
        auto workers = server->workers();
        return workers.size() == 2 && std::any_of(workers.begin(), workers.end(), [&](uint32_t w) {
                   return std::count(processes.begin(), processes.end(), w) == 0;
               });
    }));
    stop_and_see_the_port_free();
}

// nginx as root: the master stays root, its workers turn into another user. Run as root, the
// program may end them, so they are the master's workers like any other.
class OtherUserWorkersTest : public PreforkHolderTest {
  protected:
    OtherUserWorkersTest() { options = {"--user", "nobody"}; }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start workers as another user";
        PreforkHolderTest::SetUp();
    }
};

TEST_F(OtherUserWorkersTest, AdoptTakesThemAndTheStopEndsThem) {
    adopt_then_stop();
}

TEST_F(OtherUserWorkersTest, ReplaceEndsThemInOneTry) {
    replace_in_one_try();
}

// A holder whose end cannot be brought about (the identity kill only counts here).
class SurvivingHolderTest : public RecoveryTest {
  protected:
    void SetUp() override {}  // each test makes its manager
    void use_counting_kills(Timings timings) {
        ProcessTreeOps trees = platform_process_trees();
        trees.kill_identity = [this](uint32_t pid, std::string_view) {
            std::lock_guard<std::mutex> lock(mutex_);
            kills_.push_back(pid);
            return KillStatus{};
        };
        use_manager(timings, trees);
    }
    size_t kills_of(uint32_t pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(kills_.begin(), kills_.end(), pid));
    }

  private:
    std::mutex mutex_;
    std::vector<uint32_t> kills_;
};

TEST_F(SurvivingHolderTest, ReplaceEndsTheHolderOnceMoreThenGivesUp) {
    use_counting_kills(recovery_timings());
    OutsideServer holder(dir.path(), marker());
    ASSERT_TRUE(holder.ok());
    auto crashed = crash_against(holder);
    ASSERT_TRUE(crashed);
    uint64_t generation = (*crashed)["generation"];
    uint64_t issue = (*crashed)["conflict"]["issue_revision"];
    size_t holders = (*crashed)["conflict"]["holders"].size();

    EXPECT_EQ(recover("web", generation, issue, "replace"), R"(reject:"port-not-free")");
    // The process once at first (however many addresses it listens on), once more after the
    // re-kill time.
    ASSERT_GE(holders, 1u);
    EXPECT_EQ(kills_of(holder.pid()), 2u);
    EXPECT_EQ(recovery_text(statuses_of("web").back()), "replace/error/port-not-free");
    // The rejection writes the failure once more, under a second id.
    std::vector<OrderedJson> errors;
    for (const auto& s : statuses_of("web")) {
        if (!s["recovery"].is_null() && s["recovery"]["phase"] == "error")
            errors.push_back(s["recovery"]);
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0]["operation_id"], errors[1]["operation_id"]);
    EXPECT_EQ(errors[0]["error"], errors[1]["error"]);
}

TEST_F(SurvivingHolderTest, AQuitDuringTheWaitForThePortEndsTheRecovery) {
    Timings t = recovery_timings();
    t.recovery_rekill = 20s;
    t.recovery_give_up = 30s;
    use_counting_kills(t);
    OutsideServer holder(dir.path(), marker());
    ASSERT_TRUE(holder.ok());
    auto crashed = crash_against(holder);
    ASSERT_TRUE(crashed);
    uint64_t generation = (*crashed)["generation"];
    uint64_t issue = (*crashed)["conflict"]["issue_revision"];

    auto answer = std::async(std::launch::async,
                             [&] { return recover("web", generation, issue, "replace"); });
    ASSERT_TRUE(eventually([&] { return kills_of(holder.pid()) > 0; }));
    auto started = std::chrono::steady_clock::now();
    manager->shutdown();
    EXPECT_EQ(answer.get(), R"(reject:"state-changed")");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(manager->running_tasks(), 0u);
}

}  // namespace
}  // namespace qv::test
