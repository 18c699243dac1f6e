// The recovery decision's refusals and what each leaves on the service (those of the request
// itself, and those that holders, a failed search or a refused start bring about), the save
// failure the front end reports, and the container branch of replace against a fake `docker`
// client.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/proc.hpp"
#include "platform/spawn.hpp"
#include "ports/ports.hpp"
#include "services/readiness.hpp"
#include "services/recovery.hpp"
#include "support/fake_docker.hpp"
#include "support/ports_fixture.hpp"
#include "support/recovery_fixture.hpp"

namespace qv::test {
namespace {

// Most of these tests place a crashed record straight into the manager's service map instead of
// crashing a real process, send one request, and compare the reply, the recovery left on the
// record and any side effects. A request has to quote the record's generation and the conflict's
// revision, so saved_and_crashed saves the service first and then returns both numbers. The tables
// run through one loop, with a fresh service id for each case and shared switches put back after
// it. Later tests stop containers through a fake docker client, with a real listener standing in
// as the container's proxy.
class RecoveryDecisionTest : public RecoveryTest {
  protected:
    // A crashed record of svc (with a conflict on a port nobody holds); its generation.
    uint64_t put_crashed(const Service& svc, bool with_conflict = true) {
        // The lock is held until the return, so nobody using the map sees the new generation and
        // revision before the record that carries them.
        auto services = manager->services.lock();
        ServiceRuntime r = new_service_runtime(svc.project_id);
        r.generation = manager->next_generation();
        r.revision = manager->next_revision();
        r.definition = svc;
        r.config_matches = true;
        r.process_status = ProcessStatus::Crashed;
        r.exit_code = 1;
        r.failure = ServiceFailure{FailureKind::Exit, "Process exited with code 1"};
        if (with_conflict) {
            PortConflict c;
            c.port = 9;
            // The conflict takes the record's own revision as its number. If that is 12, a request
            // must send 12 to mean this conflict, and 11 means an older one.
            c.issue_revision = r.revision;
            c.config_matches = true;
            // This holder is made up. Cases that need live holders overwrite the list through
            // conflict_of_holders_now or hand their own holders to the operation.
            c.holders = {PortHolder{"node",
                                    "1:2:3",
                                    dir.path().string(),
                                    {},
                                    {},
                                    1,
                                    1,
                                    PortHolderKind::Native,
                                    {},
                                    {},
                                    {},
                                    {}}};
            r.conflict = c;
        }
        // Read before the move, because r must not be relied on once it has gone into the map.
        const uint64_t generation = r.generation;
        (**services)[svc.id] = std::move(r);
        return generation;
    }

    // The saved service id, crashed with a conflict: its generation and the conflict's revision.
    std::pair<uint64_t, uint64_t> saved_and_crashed(const std::string& id) {
        Service svc = service(id, "true");
        save({svc});
        // The dereference of the conflict below relies on put_crashed's default argument, which
        // stores one.
        uint64_t generation = put_crashed(svc);
        return {generation,
                with_record(id, [](ServiceRuntime& r) { return r.conflict->issue_revision; })};
    }
};

TEST_F(RecoveryDecisionTest, RefusalsAndWhatTheyLeave) {
    struct Case {
        std::string name;
        std::string action;
        // A negative offset is converted to unsigned and wraps, so generation 7 with offset -1 is
        // sent as 6.
        int generation_offset;  // added to the record's generation
        int issue;              // 0: the conflict's, -1: none, -2: an older one
        std::function<void(const std::string&)> setup;  // after the record is made
        std::string reply;
        // Written as action/phase/failure, with "-" where there is no failure and "null" where the
        // service has no recovery at all.
        std::string left;  // the service's recovery afterwards
        bool published;    // a status of the service was emitted
    };
    const std::vector<Case> cases = {
        {"an action that is not one of the three", "stop", 0, 0, {}, "not-eligible", "null", false},
        {"another generation", "retry", -1, 0, {}, "state-changed", "null", true},
        {"adopt without issue revision",
         "adopt",
         0,
         -1,
         {},
         "conflict-changed",
         "adopt/error/conflict-changed",
         true},
        {"adopt of an older conflict",
         "adopt",
         0,
         -2,
         {},
         "conflict-changed",
         "adopt/error/conflict-changed",
         true},
        {"replace after the command was edited", "replace", 0, 0,
         [&](const std::string& id) { save({service(id, "edited")}); }, "state-changed",
         "replace/error/state-changed", true},
        {"a service no longer saved", "retry", 0, 0, [&](const std::string&) { save({}); },
         "state-changed", "null", false},
        {"during update finalization", "retry", 0, 0,
         [&](const std::string&) {
             // The finalization stays begun when this setup returns, so that the request meets it;
             // the loop aborts it after the checks. A failed ASSERT here leaves only the lambda,
             // and the case still runs on.
             auto begun = begin_update_finalization(*manager, false, *shell);
             ASSERT_TRUE(begun && begun->empty());
         },
         "state-changed", "retry/error/state-changed", true},
        {"while another recovery is pending", "retry", 0, 0,
         [&](const std::string& id) {
             // Plants another operation's pending recovery. The refused retry must leave it as it
             // is: the case expects "adopt/pending/-" afterwards, not a retry error written over
             // it.
             with_record(id, [](ServiceRuntime& r) {
                 r.recovery = RecoveryState{"op-1", RecoveryAction::Adopt, RecoveryPhase::Pending,
                                            std::nullopt};
             });
         },
         "state-changed", "adopt/pending/-", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id for each case keeps the record and the statuses of one case out of the checks
        // of the next.
        const std::string id = "c" + std::to_string(++n);
        auto [generation, issue] = saved_and_crashed(id);
        // Most cases have no setup, and calling an empty std::function would throw.
        if (c.setup) c.setup(id);
        // With a conflict revision of 12, issue 0 sends 12, -2 sends 11 and -1 sends no revision
        // at all.
        const std::optional<uint64_t> sent =
            c.issue == -1 ? std::nullopt
                          : std::make_optional<uint64_t>(c.issue == -2 ? issue - 1 : issue);
        // Counted after the setup, so a status emitted by a save in the setup is not taken for one
        // the request caused.
        size_t before = statuses_of(id).size();
        EXPECT_EQ(recover(id, generation + c.generation_offset, sent, c.action),
                  "reject:\"" + c.reply + "\"");
        EXPECT_EQ(recovery_of(id), c.left);
        // Only whether a status came is compared, not how many: a count going from 2 to 3 or to 4
        // both mean published.
        EXPECT_EQ(statuses_of(id).size() > before, c.published);
        // Runs after each case, whether or not it began a finalization. Left in force, it would
        // refuse the requests of the cases that follow.
        abort_update_finalization(*manager);
    }
}

// The command answers "null" even when it records nothing, so only the recovery left on the record
// tells the cases apart. "stop" is not a recovery action, and a report about an older generation
// must not mark the present run.
TEST_F(RecoveryDecisionTest, ASaveFailureIsRecordedOnlyForARecoveryAction) {
    struct Case {
        std::string action;
        int generation_offset;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"adopt", 0, "adopt/error/config-save"},
        {"retry", 0, "retry/error/config-save"},
        {"stop", 0, "null"},
        {"adopt", -1, "null"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + std::to_string(c.generation_offset));
        const std::string id = "s" + std::to_string(++n);
        Service svc = service(id, "true");
        save({svc});
        // Made without a conflict, which shows that a failed save is recorded for "adopt" even
        // when there is no holder to adopt.
        uint64_t generation = put_crashed(svc, false);
        Json args{{"serviceId", id},
                  {"generation", generation + c.generation_offset},
                  {"action", c.action}};
        EXPECT_EQ(call("recovery_save_failed", args), "null");
        EXPECT_EQ(recovery_of(id), c.left);
    }
    // A service that never ran gets a record for it.
    save({service("fresh", "true")});
    // Generation 0 stands for a service that has not run yet. Saving alone is no run, so the
    // report has to create the record it writes to.
    EXPECT_EQ(call("recovery_save_failed",
                   {{"serviceId", "fresh"}, {"generation", 0}, {"action", "retry"}}),
              "null");
    EXPECT_EQ(recovery_of("fresh"), "retry/error/config-save");
}

// A process that idles under the test's marker, named `program`'s file name; killed and reaped
// at the end.
class Idler {
  public:
    // The constructor cannot use ASSERT, which returns a value-less return from the function, so a
    // failed spawn is reported with ADD_FAILURE and child_ stays invalid.
    Idler(const std::string& marker, const std::string& program = "/bin/sleep") {
        SpawnOptions o;
        o.program = "/bin/bash";
        // exec replaces bash in place, so the child's pid is the idling process's own, and -a
        // makes the marker the first word of its command line. The shell splits this text, so
        // neither marker nor program may contain spaces. The process ends by itself after 30
        // seconds, which bounds the whole test.
        o.args = {"-c", "exec -a " + marker + " " + program + " 30"};
        auto spawned = spawn_process(o);
        if (spawned)
            child_ = std::move(spawned->child);
        else
            ADD_FAILURE() << "the idler did not start: " << spawned.error();
    }
    // The wait after the kill collects the child, so no zombie stays behind under its pid. It also
    // covers an idler that a case has already ended.
    ~Idler() {
        if (!child_.valid()) return;
        child_.kill();
        (void)child_.wait();
    }
    uint32_t pid() const { return static_cast<uint32_t>(child_.pid()); }

  private:
    Child child_;
};

// The refusals that only real holders, a failed search or a changed process bring about, each
// with the reply and what it leaves on the service.
TEST_F(RecoveryDecisionTest, RefusalsFromTheHoldersAndTheStart) {
    // The same port is written in put_crashed's conflict, in listed_line and in the fake docker's
    // "ps" answer. All four must change together, or the search finds no holder.
    constexpr uint16_t kPort = 9;
    // A copy of the sources as the fixture set them up, put back after each case.
    const PortSources sources = manager->port_sources;
    const std::string listed_line = "TCP 127.0.0.1:9 0.0.0.0:0 LISTENING ";
    // The listing shows these processes holding the port.
    auto list = [&](std::function<std::vector<uint32_t>()> pids) {
        // Takes a function rather than a fixed list, so the pids are worked out anew at each
        // search and can change in the middle of a recovery. It captures by copy because the
        // source is called long after list has returned.
        manager->port_sources.netstat_text = [=](const ListenerHolders&) -> Result<std::string> {
            std::string text;
            for (uint32_t pid : pids()) text += listed_line + std::to_string(pid) + "\n";
            return text;
        };
    };
    // The holders found now become the conflict the user saw.
    auto conflict_of_holders_now = [&](const std::string& id) {
        // Uses the program's own search, so the stored holders carry the identities a later search
        // will find for the same processes.
        auto found = run_task(manager->runtime(),
                              find_port_holders(manager->runtime(), manager->port_sources, kPort));
        ASSERT_TRUE(found) << found.error();
        // Only the holders are replaced. The conflict keeps its issue revision, so the number the
        // loop already read is still the right one to send.
        with_record(id, [&](ServiceRuntime& r) { r.conflict->holders = *found; });
    };
    std::filesystem::create_directories(dir.path() / "bin");
    // Linux names a process after the file it was started by, so sleep run through this link is
    // called docker-proxy, whatever exec -a puts in its command line.
    std::filesystem::create_symlink("/bin/sleep", dir.path() / "bin" / "docker-proxy");
    const std::string container_id(64, 'e');
    FakeDocker docker;
    docker.answer("ps", "db\t" + dir.path().string() + "\t0.0.0.0:9->5432/tcp\n");
    docker.answer("inspect", container_id + "\n");

    Idler first(marker()), second(marker());
    Idler proxy(marker(), (dir.path() / "bin" / "docker-proxy").string());
    // Until exec has happened the process is still bash, whose command line also contains the
    // marker, but further on. Only a marker at position 0 shows that the idler has taken its final
    // name.
    ASSERT_TRUE(eventually([&] {
        return read_cmdline(std::to_string(proxy.pid())).find(marker()) == 0 &&
               read_cmdline(std::to_string(first.pid())).find(marker()) == 0 &&
               read_cmdline(std::to_string(second.pid())).find(marker()) == 0;
    }));

    struct Case {
        std::string name;
        std::string action;
        std::function<void(const std::string&)> setup;  // after the crashed record is made
        std::string reply;
        std::string left;  // the service's recovery afterwards
        std::function<void(const std::string&)> check;
        // Instead of "recover_service": the operation itself, its reply in the same form.
        std::function<std::string(const std::string&)> direct;
    };
    const std::vector<Case> cases = {
        {"retry with a readiness URL that is not local HTTP",
         "retry",
         [&](const std::string& id) {
             // Saved after the crashed record exists, so the retry reads the new readiness setting
             // from the saved definition and is refused before it spawns anything.
             Service svc = service(id, "true");
             svc.readiness = ReadinessConfig{"http", "https://localhost:3000/"};
             save({svc});
         },
         "start-failed",
         "retry/error/start-failed",
         [&](const std::string& id) {
             with_record(id, [](ServiceRuntime& r) {
                 EXPECT_EQ(r.process_status, ProcessStatus::Crashed);
                 ASSERT_TRUE(r.failure);
                 // The failed start replaces the Exit failure that put_crashed stored, while the
                 // process status stays Crashed.
                 EXPECT_EQ(r.failure->kind, FailureKind::Spawn);
                 EXPECT_EQ(r.failure->message, kInvalidReadinessMessage);
                 EXPECT_FALSE(r.pid);
             });
         },
         {}},
        {"adopt of two processes' holders",
         "adopt",
         [&](const std::string& id) {
             list([&] { return std::vector<uint32_t>{first.pid(), second.pid()}; });
             conflict_of_holders_now(id);
         },
         "not-eligible",
         "adopt/error/not-eligible",
         [&](const std::string&) {
             // A refused adopt must not end any holder.
             EXPECT_TRUE(process_alive(first.pid()) && process_alive(second.pid()));
         },
         {}},
        {"adopt of a container among native holders",
         "adopt",
         [&](const std::string& id) {
             list([&] { return std::vector<uint32_t>{first.pid(), proxy.pid()}; });
             // The source is a function that looks docker up when asked; the folder is captured by
             // value, so it does not depend on a local variable.
             manager->port_sources.docker = [path = docker.folder()] {
                 return find_on_path("docker", path);
             };
             conflict_of_holders_now(id);
             // Two plain processes would also be refused as "not-eligible", so this first proves
             // that the second holder really was recognised as the container. Without it the case
             // could pass for the wrong reason.
             with_record(id, [&](ServiceRuntime& r) {
                 ASSERT_EQ(r.conflict->holders.size(), 2u);
                 EXPECT_EQ(r.conflict->holders[1].kind, PortHolderKind::Docker);
                 EXPECT_EQ(r.conflict->holders[1].identity, container_id);
             });
         },
         "not-eligible",
         "adopt/error/not-eligible",
         {},
         {}},
        {"retry while the definitions are not settled",
         "retry",
         [&](const std::string&) { manager->admission->set_definitions_settled(false); },
         "config-save",
         "retry/error/config-save",
         {},
         {}},
        {"replace when the search for holders fails",
         "replace",
         [&](const std::string&) {
             manager->port_sources.netstat_text =
                 [](const ListenerHolders&) -> Result<std::string> { return fail("boom"); };
         },
         "internal",
         "replace/error/internal",
         {},
         {}},
        {"adopt of holders that changed after admission", "adopt",
         [&](const std::string& id) {
             // The operation is called directly below, without the admission that would mark the
             // recovery as pending, so that state is planted here under the same operation id.
             with_record(id, [](ServiceRuntime& r) {
                 r.recovery = RecoveryState{"op-direct", RecoveryAction::Adopt,
                                            RecoveryPhase::Pending, std::nullopt};
             });
         },
         "conflict-changed", "adopt/pending/-",
         [&](const std::string& id) {
             // A refusal must leave nothing half adopted. The recovery stays pending as well,
             // since adopt_holders returns its error without writing it to the record.
             with_record(id, [](ServiceRuntime& r) {
                 EXPECT_EQ(r.process_status, ProcessStatus::Crashed);
                 EXPECT_TRUE(r.adopted_identities.empty());
             });
         },
         [&](const std::string& id) {
             // Both pass the test before admission (live, identities as given, one group), but
             // the second is not its group's own process: what the holders were has changed.
             auto native = [](uint32_t pid, uint32_t pgid) {
                 // The identity is read from the live process, so a refusal cannot come from a
                 // wrong identity, only from the group given here.
                 PortHolder h;
                 h.name = "sleep";
                 h.identity = process_identity(pid);
                 h.pid = pid;
                 h.pgid = pgid;
                 return h;
             };
             RecoveryRequest q{
                 id, "op-direct", RecoveryAction::Adopt, generation_of(id), manager, shell, {}};
             auto adopted = adopt_holders(
                 q, kPort, {native(first.pid(), first.pid()), native(second.pid(), first.pid())});
             // Puts the result into the form recover() returns, so the loop can compare both kinds
             // of case in the same way.
             return adopted ? std::string("null") : "reject:\"" + adopted.error() + "\"";
         }},
        {"a new holder while replace waits for the port",
         "replace",
         [&](const std::string& id) {
             // The second process takes the port once the first is gone.
             list([&] {
                 // Before the kill each search answers with first, afterwards with second, as if
                 // another process had grabbed the port during the wait.
                 return std::vector<uint32_t>{process_alive(first.pid()) ? first.pid()
                                                                         : second.pid()};
             });
             // Runs while first is alive, so first is the holder the user agreed to replace and
             // second is one they have never seen.
             conflict_of_holders_now(id);
         },
         "conflict-changed",
         "replace/error/conflict-changed",
         [&](const std::string& id) {
             // Ending the agreed holder does not extend to the newcomer: second lives on and
             // becomes the stored conflict, for the user to decide again. This case has to stay
             // last, because the earlier ones need first alive.
             EXPECT_TRUE(process_gone(static_cast<pid_t>(first.pid())));
             EXPECT_TRUE(process_alive(second.pid()));
             with_record(id, [&](ServiceRuntime& r) {
                 ASSERT_TRUE(r.conflict);
                 ASSERT_EQ(r.conflict->holders.size(), 1u);
                 EXPECT_EQ(r.conflict->holders[0].pid, second.pid());
             });
         },
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "h" + std::to_string(++n);
        // Both numbers are read before the setup, as a user would answer a conflict shown before
        // things changed.
        auto [generation, issue] = saved_and_crashed(id);
        if (c.setup) c.setup(id);
        std::string reply = c.direct ? c.direct(id) : recover(id, generation, issue, c.action);
        EXPECT_EQ(reply, "reject:\"" + c.reply + "\"");
        EXPECT_EQ(recovery_of(id), c.left);
        if (c.check) c.check(id);
        // One case unsettles the definitions, which would refuse the later retries and replaces
        // too.
        manager->admission->set_definitions_settled(true);
        // Also drops the sources that refer to this test's idlers, so none is left in the manager
        // when they are destroyed.
        manager->port_sources = sources;
    }
}

TEST(DockerStop, ArgumentsLimitAndFailures) {
    Runtime rt;
    FakeDocker docker;
    // docker_stop takes a function that yields the client's path, so an empty result can stand for
    // a machine without docker.
    auto client = [&docker] { return std::optional<std::string>(docker.path()); };
    const std::string id(64, 'a');

    docker.answer("stop", id + "\n", 0);
    EXPECT_TRUE(run_task(rt, docker_stop(client, id, 2000ms, {})));
    EXPECT_EQ(docker.args("stop"), (std::vector<std::string>{"stop", id}));

    // The exit code of 1 makes this a failure.
    docker.answer("stop", "Error: No such container\n", 1);
    EXPECT_FALSE(run_task(rt, docker_stop(client, id, 2000ms, {})));

    auto none = [] { return std::optional<std::string>(); };
    EXPECT_FALSE(run_task(rt, docker_stop(none, id, 2000ms, {})));

    // Past its limit the client is killed, not left behind.
    docker.hang("stop");
    // The 300 ms limit has to cut the hanging client off; the 3 s bound leaves room for a slow
    // machine while still catching a stop that waits without end.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_task(rt, docker_stop(client, id, 300ms, {})));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Shows that the client really started. Without a true pid, the check that it is gone would
    // prove nothing.
    ASSERT_GT(docker.pid("stop"), 0);
    EXPECT_TRUE(process_gone(docker.pid("stop")));
}

// A container publishes the port: on the host it is held by the container machinery's proxy
// (a listener named docker-proxy); docker ps names the container and its Compose folder.
class ContainerHolderTest : public RecoveryTest {
  protected:
    // The base set-up comes first because the folder and the manager used here are its work. The
    // listener must be running before the "ps" answer is written, since that answer quotes its
    // port.
    void SetUp() override {
        RecoveryTest::SetUp();
        std::filesystem::create_directory(dir.path() / "bin");
        std::filesystem::create_symlink(qv_listen_path(), dir.path() / "bin" / "docker-proxy");
        // Port 0 lets the system pick a free one, which proxy->port() then reports.
        proxy.emplace(std::vector<std::string>{"127.0.0.1", "0"}, dir.path().string(),
                      (dir.path() / "bin" / "docker-proxy").string());
        ASSERT_TRUE(proxy->ok());
        docker.answer("ps", "db\t" + dir.path().string() +
                                "\t0.0.0.0:" + std::to_string(proxy->port()) + "->5432/tcp\n");
        docker.answer("inspect", id + "\n");
        // Found on a PATH that holds only the fake, as the program finds the real one.
        std::string path_value = docker.folder();
        manager->port_sources.docker = [path_value] { return find_on_path("docker", path_value); };
    }

    // The saved service that wants the proxy's port; crashed with the conflict stored.
    std::optional<OrderedJson> crash() {
        // The service's command listens on the very port the proxy holds, so its start fails for a
        // real reason rather than a staged one.
        Service svc =
            service("db", qv_listen_path() + " 127.0.0.1 " + std::to_string(proxy->port()));
        save({svc});
        return crash_on_held_port(svc);
    }

    const std::string id = std::string(32, 'c') + std::string(32, '0');
    FakeDocker docker;
    // Optional because the listener needs the link made in SetUp, so it cannot be built together
    // with the fixture.
    std::optional<ListenerChild> proxy;
};

TEST_F(ContainerHolderTest, ReplaceStopsTheContainerThenStartsTheService) {
    auto crashed = crash();
    ASSERT_TRUE(crashed);
    const OrderedJson& c = (*crashed)["conflict"];
    ASSERT_EQ(c["holders"].size(), 1u);
    EXPECT_EQ(c["holders"][0]["kind"], "docker");
    EXPECT_EQ(c["holders"][0]["container"], "db");
    EXPECT_EQ(c["holders"][0]["identity"], id);
    EXPECT_EQ(c["match_kind"], "exact");
    // The folder matches exactly, yet the default is to cancel: a container is stopped only when
    // the request says "replace".
    EXPECT_EQ(c["default_action"], "cancel");
    // What docker stop does to a container: its proxy goes and the port is free.
    docker.on("stop", "kill -9 " + std::to_string(proxy->pid()) + "\n");

    EXPECT_EQ(
        recover("db", (*crashed)["generation"], c["issue_revision"].get<uint64_t>(), "replace"),
        "null");
    // The client gets the full identity that "inspect" gave, not the name "db" shown to the user.
    EXPECT_EQ(docker.args("stop"), (std::vector<std::string>{"stop", id}));
    // A generation above the crashed one proves that this is a new run and not an old status seen
    // again.
    EXPECT_TRUE(wait_running_after("db", (*crashed)["generation"]));
    EXPECT_EQ(call("stop_service", {{"serviceId", "db"}}), "null");
}

// The fake client never returns and the proxy keeps the port, so the replace can end only by the
// stop's own time limit.
TEST_F(ContainerHolderTest, AStopPastItsLimitFails) {
    auto crashed = crash();
    ASSERT_TRUE(crashed);
    docker.hang("stop");
    EXPECT_EQ(recover("db", (*crashed)["generation"],
                      (*crashed)["conflict"]["issue_revision"].get<uint64_t>(), "replace"),
              R"(reject:"stop-failed")");
    // The refusal must not leave the hanging client running behind it.
    EXPECT_TRUE(process_gone(docker.pid("stop")));
    EXPECT_EQ(recovery_of("db"), "replace/error/stop-failed");
}

}  // namespace
}  // namespace qv::test
