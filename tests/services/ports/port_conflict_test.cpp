// The port-conflict watch against real crashes: a server that cannot bind a port held by a real
// process, the conflict stored on the crashed record with its holders and judgement, the
// diagnostics event, and every way the watch stays silent (a run that moved on, a pending
// recovery, a stop, an address-in-use line too far back). Also `record_port_conflict`.

#include "services/port_conflict.hpp"

#include <gtest/gtest.h>

#include "config/config_owner.hpp"
#include "platform/proc.hpp"
#include "platform/shell.hpp"
#include "services/definitions.hpp"
#include "services/service_start.hpp"
#include "support/listen_support.hpp"
#include "support/ports_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

class PortConflictTest : public test::PortRuntimeTest {
  protected:
    // The service that fails to listen on `port`, in the test's folder.
    Service server(const std::string& id, uint16_t port) {
        return service(id, test::qv_listen_path() + " 127.0.0.1 " + std::to_string(port));
    }

    std::optional<OrderedJson> wait_conflict(const std::string& id, int ms = 10000) {
        auto found = shell->wait_for_match(
            "service-status",
            [&](const OrderedJson& p) { return p["service_id"] == id && !p["conflict"].is_null(); },
            ms);
        if (!found) return std::nullopt;
        return found->payload;
    }

    // Starts `svc` and waits for its crash.
    void crash(const Service& svc) {
        ASSERT_TRUE(start_service(shell, manager, svc));
        ASSERT_TRUE(wait_status(svc.id, "crashed"));
    }

    // A watch of the service's current run, run to its end.
    void watch_now(const std::string& id, const std::string& folder) {
        auto read = manager->terminals.terminal_read(id, 0);
        ASSERT_TRUE(read);
        uint64_t generation = 0;
        {
            auto services = manager->services.lock();
            generation = (**services).at(id).generation;
        }
        ConflictWatch w{manager,      shell,
                        id,           folder,
                        generation,   read->generation,
                        std::nullopt, platform_port_sources(manager->timings(), {})};
        test::run_task(*runtime, watch_launch_conflict(std::move(w)));
    }

    std::optional<PortConflict> conflict_of(const std::string& id) {
        auto services = manager->services.lock();
        return (**services).at(id).conflict;
    }

    template <class F>
    void edit(const std::string& id, F&& fn) {
        auto services = manager->services.lock();
        fn((**services).at(id));
    }
};

TEST_F(PortConflictTest, CrashOnAHeldPortStoresTheHolders) {
    auto owner = open_config_owner(*shell);
    ASSERT_TRUE(owner) << owner.error();
    test::ListenerChild holder({"127.0.0.1", "0"}, dir.path().string());
    ASSERT_TRUE(holder.ok());
    Service svc = server("web", holder.port());
    {
        // The saved definition is the one the run starts from.
        auto lock = manager->definitions_lock.lock();
        auto snap = (*owner)->snapshot_reply();
        ASSERT_TRUE(snap);
        AppConfig config;
        config.services = {svc};
        CommitGuard guard{WriterKind::FrontendSave, Expectation{snap->store_epoch, snap->revision}};
        ASSERT_TRUE((*owner)->transact(guard, frontend_save_change(config)));
    }
    crash(svc);
    auto status = wait_conflict("web");
    ASSERT_TRUE(status);
    const OrderedJson& c = (*status)["conflict"];
    EXPECT_EQ(c["port"], holder.port());
    EXPECT_EQ(c["match_kind"], "exact");
    EXPECT_EQ(c["default_action"], "adopt");
    EXPECT_EQ(c["issue_revision"], (*status)["revision"]);
    EXPECT_EQ(c["config_matches"], true);
    ASSERT_EQ(c["holders"].size(), 1u);
    const OrderedJson& h = c["holders"][0];
    EXPECT_EQ(h["pid"], holder.pid());
    EXPECT_EQ(h["pgid"], holder.pid());
    EXPECT_EQ(h["name"], "qv-listen");
    EXPECT_EQ(h["kind"], "native");
    EXPECT_EQ(h["cwd"], dir.path().string());
    EXPECT_EQ(h["identity"], *process_identity(static_cast<uint32_t>(holder.pid())));
    // The crash itself is unchanged.
    EXPECT_EQ((*status)["process_status"], "crashed");
    EXPECT_EQ((*status)["exit_code"], 1);
    EXPECT_EQ((*status)["failure"]["kind"], "exit");

    std::vector<Event> events;
    ASSERT_TRUE(collect_events(events, [](const std::vector<Event>& all) {
        for (const auto& e : all)
            if (e.event == EventName::PortConflict) return true;
        return false;
    }));
    for (const auto& e : events) {
        if (e.event != EventName::PortConflict) continue;
        EXPECT_EQ(test::fact(e, "result"), "detected");
        EXPECT_EQ(test::fact(e, "port"), std::to_string(holder.port()));
        EXPECT_EQ(e.outcome, Outcome::Observed);
    }
}

TEST_F(PortConflictTest, HolderElsewhereIsKilledByDefault) {
    test::TempDir elsewhere;
    test::ListenerChild holder({"127.0.0.1", "0"}, elsewhere.path().string());
    ASSERT_TRUE(holder.ok());
    crash(server("web", holder.port()));
    auto status = wait_conflict("web");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["conflict"]["match_kind"], "none");
    EXPECT_EQ((*status)["conflict"]["default_action"], "kill");
    // No configuration owner: the definition cannot match.
    EXPECT_EQ((*status)["conflict"]["config_matches"], false);
}

TEST_F(PortConflictTest, OnlyTheCurrentCrashedRunWithoutPendingRecoveryGetsAConflict) {
    test::ListenerChild holder({"127.0.0.1", "0"}, dir.path().string());
    ASSERT_TRUE(holder.ok());
    crash(server("web", holder.port()));
    ASSERT_TRUE(wait_conflict("web"));
    uint64_t first = conflict_of("web")->issue_revision;
    const std::string folder = dir.path().string();

    edit("web", [](ServiceRuntime& r) {
        r.recovery = RecoveryState{"op", RecoveryAction::Retry, RecoveryPhase::Pending, {}};
    });
    watch_now("web", folder);
    EXPECT_EQ(conflict_of("web")->issue_revision, first);

    edit("web", [](ServiceRuntime& r) {
        r.recovery->phase = RecoveryPhase::Error;
        r.stop_requested->store(true);
    });
    watch_now("web", folder);
    EXPECT_EQ(conflict_of("web")->issue_revision, first);

    // A recovery that failed does not hold the watch back.
    edit("web", [](ServiceRuntime& r) { r.stop_requested->store(false); });
    watch_now("web", folder);
    EXPECT_GT(conflict_of("web")->issue_revision, first);
}

TEST_F(PortConflictTest, TheMessageMustBeAmongTheLastFortyLines) {
    test::ListenerChild holder({"127.0.0.1", "0"}, dir.path().string());
    ASSERT_TRUE(holder.ok());
    std::string line = "echo 'Error: listen EADDRINUSE: address already in use :::" +
                       std::to_string(holder.port()) + "'; ";
    crash(service("far", line + "seq 40; exit 1"));
    crash(service("near", line + "seq 39; exit 1"));
    watch_now("far", dir.path().string());
    watch_now("near", dir.path().string());
    EXPECT_FALSE(conflict_of("far"));
    ASSERT_TRUE(conflict_of("near"));
    EXPECT_EQ(conflict_of("near")->port, holder.port());
}

// The exit is reported while the terminal may still hold output: the watch reads to the end of
// the stream, so a message printed just before the exit is found.
TEST_F(PortConflictTest, TheLastWordsBeforeTheExitCount) {
    test::ListenerChild holder({"127.0.0.1", "0"}, dir.path().string());
    ASSERT_TRUE(holder.ok());
    crash(service("web",
                  "head -c 3000000 /dev/zero | tr '\\0' x; echo; "
                  "echo 'Error: listen EADDRINUSE: address already in use :::" +
                      std::to_string(holder.port()) + "'; exit 1"));
    auto status = wait_conflict("web", 5000);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["conflict"]["port"], holder.port());
}

TEST_F(PortConflictTest, NoHolderNoConflict) {
    uint16_t port = 0;
    {
        test::ListenerChild gone({"127.0.0.1", "0"});
        port = gone.port();
    }
    crash(service("web",
                  "echo 'Address already in use 127.0.0.1:" + std::to_string(port) + "'; exit 1"));
    watch_now("web", dir.path().string());
    EXPECT_FALSE(conflict_of("web"));
}

TEST_F(PortConflictTest, RecordPortConflictOnlyForItsPendingRecovery) {
    Service def = service("web", "npm start");
    {
        auto services = manager->services.lock();
        ServiceRuntime r = new_service_runtime("proj");
        r.generation = 7;
        r.process_status = ProcessStatus::Crashed;
        r.definition = def;
        r.recovery = RecoveryState{"op-1", RecoveryAction::Replace, RecoveryPhase::Pending, {}};
        (**services).emplace("web", std::move(r));
    }
    PortHolder h;
    h.name = "node";
    h.pid = 42;
    h.pgid = 42;
    h.cwd = dir.path().string() + "/server";

    record_port_conflict(*shell, *manager, "web", 7, "op-2", 3000, def, {h});
    record_port_conflict(*shell, *manager, "web", 6, "op-1", 3000, def, {h});
    EXPECT_FALSE(conflict_of("web"));
    EXPECT_TRUE(shell->events_named("service-status").empty());

    Service moved = def;
    moved.path = "/qv-missing/elsewhere";
    record_port_conflict(*shell, *manager, "web", 7, "op-1", 3000, moved, {h});
    auto c = conflict_of("web");
    ASSERT_TRUE(c);
    // Judged against the given definition's folder; its match with the run's definition too.
    EXPECT_EQ(c->match_kind, ConflictMatch::None);
    EXPECT_EQ(c->default_action, ConflictAction::Kill);
    EXPECT_FALSE(c->config_matches);
    EXPECT_EQ(c->port, 3000);
    ASSERT_EQ(shell->events_named("service-status").size(), 1u);
    EXPECT_EQ(shell->events_named("service-status")[0].payload["conflict"]["issue_revision"],
              c->issue_revision);

    record_port_conflict(*shell, *manager, "web", 7, "op-1", 3001, def, {h});
    c = conflict_of("web");
    EXPECT_EQ(c->port, 3001);
    EXPECT_EQ(c->match_kind, ConflictMatch::Partial);
    EXPECT_EQ(c->default_action, ConflictAction::Adopt);
    EXPECT_TRUE(c->config_matches);

    edit("web", [](ServiceRuntime& r) { r.recovery->phase = RecoveryPhase::Error; });
    record_port_conflict(*shell, *manager, "web", 7, "op-1", 3002, def, {h});
    EXPECT_EQ(conflict_of("web")->port, 3001);
}

}  // namespace
}  // namespace qv
