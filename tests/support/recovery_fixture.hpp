#pragma once
// The recovery tests' world: the runtime fixture with the command rows, a saved configuration
// to recover against, and servers started outside the program (Node, as a developer's own
// terminal would run one) that hold the port a service needs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config_owner.hpp"
#include "services/definitions.hpp"
#include "support/actions_fixture.hpp"
#include "support/listen_support.hpp"

namespace qv::test {

// Node holding an ephemeral port (on "::", dual-stack as Node listens by default), started in
// `folder` under the test's marker; `before` runs first in the same shell (its children then
// belong to the server). Killed with its whole session at the end.
class OutsideServer {
  public:
    OutsideServer(const std::filesystem::path& folder, const std::string& marker,
                  const std::string& before = "")
        : child_({"-c", before + "exec -a " + marker +
                            " node -e \"const s=require('net').createServer().listen(0,"
                            "()=>console.log(s.address().port))\""},
                 folder.string(), "/bin/bash") {}

    bool ok() const { return child_.ok(); }
    uint16_t port() const { return child_.port(); }
    uint32_t pid() const { return static_cast<uint32_t>(child_.pid()); }

  private:
    ListenerChild child_;
};

class RecoveryTest : public ActionsTest {
  protected:
    static Timings recovery_timings() {
        Timings t = action_timings();
        t.login_shell_limit = 100ms;
        t.recovery_poll = 50ms;
        t.recovery_rekill = 400ms;
        t.recovery_give_up = 900ms;
        t.docker_stop_limit = 1000ms;
        return t;
    }

    void SetUp() override { use_manager(recovery_timings()); }

    // A manager with these timings and tree operations, the command rows, a configuration
    // owner, and no docker client (a test that wants one sets it).
    void use_manager(Timings timings, ProcessTreeOps trees = platform_process_trees()) {
        make_manager(timings, std::move(trees));
        enable_task_rows();
        auto opened = open_config_owner(*shell);
        ASSERT_TRUE(opened) << opened.error();
        owner = *opened;
        manager->port_sources.docker = [] { return std::optional<std::string>(); };
    }

    // Commits these services as the saved configuration.
    void save(const std::vector<Service>& services) {
        auto lock = manager->definitions_lock.lock();
        auto snap = owner->snapshot_reply();
        ASSERT_TRUE(snap) << snap.error();
        AppConfig config;
        config.services = services;
        CommitGuard guard{WriterKind::FrontendSave, Expectation{snap->store_epoch, snap->revision}};
        auto done = owner->transact(guard, frontend_save_change(config));
        ASSERT_TRUE(done) << done.error();
    }

    // A Node server of the test's marker that listens on `port` in `folder`.
    Service node_service(const std::string& id, uint16_t port,
                         std::optional<std::filesystem::path> folder = std::nullopt) {
        Service s =
            service(id, "exec -a " + marker() + " node -e \"require('net').createServer().listen(" +
                            std::to_string(port) + ",()=>console.log('listening'))\"");
        if (folder) s.path = folder->string();
        return s;
    }

    // "recover_service" through the command rows: "null" or "reject:<json text>".
    std::string recover(const std::string& id, uint64_t generation,
                        std::optional<uint64_t> issue_revision, const std::string& action) {
        Json args{{"serviceId", id}, {"generation", generation}, {"action", action}};
        args["issueRevision"] = issue_revision ? Json(*issue_revision) : Json(nullptr);
        return call("recover_service", args, 30);
    }

    // The first status of id that carries a conflict.
    std::optional<OrderedJson> wait_conflict(const std::string& id, int ms = 15000) {
        auto found = shell->wait_for_match(
            "service-status",
            [&](const OrderedJson& p) { return p["service_id"] == id && !p["conflict"].is_null(); },
            ms);
        if (!found) return std::nullopt;
        return found->payload;
    }

    // Starts the saved service and waits for the conflict its crash leaves.
    std::optional<OrderedJson> crash_on_held_port(const Service& svc) {
        EXPECT_EQ(recover(svc.id, generation_of(svc.id), std::nullopt, "retry"), "null");
        return wait_conflict(svc.id);
    }

    // Saves the Node service `id` for the holder's port and waits for the conflict its crash
    // on that port leaves.
    std::optional<OrderedJson> crash_against(const OutsideServer& holder,
                                             const std::string& id = "web") {
        Service svc = node_service(id, holder.port());
        save({svc});
        return crash_on_held_port(svc);
    }

    // A running status of a run newer than `generation`.
    std::optional<OrderedJson> wait_running_after(const std::string& id, uint64_t generation,
                                                  int ms = 15000) {
        auto found = shell->wait_for_match(
            "service-status",
            [&](const OrderedJson& p) {
                return p["service_id"] == id && p["status"] == "running" &&
                       p["generation"].get<uint64_t>() > generation;
            },
            ms);
        if (!found) return std::nullopt;
        return found->payload;
    }

    // Reads or changes the record of id under the lock.
    template <class F>
    auto with_record(const std::string& id, F&& fn) {
        auto services = manager->services.lock();
        return fn((**services).at(id));
    }

    // "action/phase/error" of the service's recovery, or "null".
    std::string recovery_of(const std::string& id) {
        return with_record(id, [](ServiceRuntime& r) -> std::string {
            if (!r.recovery) return "null";
            return std::string(recovery_action_name(r.recovery->action)) + "/" +
                   recovery_phase_name(r.recovery->phase) + "/" + r.recovery->error.value_or("-");
        });
    }

    std::shared_ptr<ConfigOwner> owner;
};

}  // namespace qv::test
