// The recovery driven from outside, as a script drives the back end: the built qv-ipc harness
// starts a service whose port a Node server started outside the program holds, sees the
// conflict with its holder, recovers with "adopt" or "replace", stops the service, and ends;
// no process of either is left.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/ipc_session.hpp"
#include "support/recovery_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

constexpr const char* kEpoch = "6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

class RecoveryIpc : public ::testing::Test {
  protected:
    RecoveryIpc() {
        for (const char* d : {"config/com.mirtoll.quorvane", "data", "run", "home", "app"})
            std::filesystem::create_directories(dir_ / d);
        ::chmod((dir_ / "run").c_str(), 0700);
        env_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", (dir_ / "home").string()}};
        write_text(dir_ / "config/com.mirtoll.quorvane/config.json",
                   std::string(R"({"_quorvane_native":{"schema_version":1,"store_epoch":")") +
                       kEpoch +
                       R"(","revision":"0","creation_receipts":[],"created_projects":{}}})");
        marker_ = "qvmark" + random_alnum(12);
    }

    ~RecoveryIpc() override {
        EXPECT_TRUE(eventually([&] { return live_pids_with(marker_).empty(); }))
            << "a process of the test outlived the harness";
    }

    // Sends one line; its answer line.
    std::string ask(IpcSession& ipc, const std::string& line) {
        ipc.send(line);
        return ipc.next_answer(30000);
    }

    // Saves the one service, a Node server for `port` in the app folder.
    void save_service(IpcSession& ipc, uint16_t port) {
        save_command(ipc, "exec -a " + marker_ +
                              " node -e \"require('net').createServer().listen(" +
                              std::to_string(port) + ")\"");
    }

    // Saves the one service with this command, in the app folder.
    void save_command(IpcSession& ipc, const std::string& command) {
        Json service{{"id", "s1"},         {"project_id", "p1"},
                     {"name", "web"},      {"path", (dir_ / "app").string()},
                     {"command", command}, {"readiness", nullptr}};
        Json args{{"config",
                   {{"projects", Json::array({{{"id", "p1"}, {"name", "Demo"}}})},
                    {"services", Json::array({service})}}},
                  {"storeEpoch", kEpoch},
                  {"expectedRevision", "0"},
                  {"uiWriteId", "7D444840-9DC0-41C1-B2D4-B5D3E5F4A3C1"}};
        std::string answer =
            ask(ipc, dump_json(Json{{"cmd", "save_config_snapshot"}, {"args", args}}));
        ASSERT_EQ(answer.rfind(R"({"reply":)", 0), 0u) << answer;
    }

    std::string recover(IpcSession& ipc, uint64_t generation, const Json& issue,
                        const std::string& action) {
        Json args{{"serviceId", "s1"},
                  {"generation", generation},
                  {"issueRevision", issue},
                  {"action", action}};
        return ask(ipc, dump_json(Json{{"cmd", "recover_service"}, {"args", args}}));
    }

    // Start, crash on the held port, and the conflict that names the holder.
    std::optional<IpcEvent> conflict(IpcSession& ipc, const OutsideServer& holder) {
        save_service(ipc, holder.port());
        EXPECT_EQ(recover(ipc, 0, nullptr, "retry"), R"({"reply":null})");
        auto found = ipc.wait_event("service-status", [](const OrderedJson& p) {
            return p["service_id"] == "s1" && !p["conflict"].is_null();
        });
        if (!found) return found;
        for (const auto& h : found->payload["conflict"]["holders"]) {
            EXPECT_EQ(h["pid"], holder.pid());
            EXPECT_EQ(h["kind"], "native");
        }
        return found;
    }

    static std::function<bool(const OrderedJson&)> status_is(const std::string& status) {
        return [status](const OrderedJson& p) {
            return p["service_id"] == "s1" && p["status"] == status;
        };
    }

    TempDir dir_;
    std::map<std::string, std::string> env_;
    std::string marker_;
};

TEST_F(RecoveryIpc, AdoptThenStop) {
    OutsideServer holder(dir_ / "app", marker_);
    ASSERT_TRUE(holder.ok());
    IpcSession ipc(env_);
    ASSERT_TRUE(ipc.started());
    auto seen = conflict(ipc, holder);
    ASSERT_TRUE(seen);
    const OrderedJson& status = seen->payload;
    EXPECT_EQ(status["conflict"]["default_action"], "adopt");

    EXPECT_EQ(recover(ipc, status["generation"], status["conflict"]["issue_revision"], "adopt"),
              R"({"reply":null})");
    EXPECT_TRUE(ipc.wait_event("service-status", status_is("adopted")));
    EXPECT_EQ(ask(ipc, R"({"cmd":"stop_service","args":{"serviceId":"s1"}})"), R"({"reply":null})");
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(holder.pid())); }));
    // The metrics sampler sees the adopted process gone.
    EXPECT_TRUE(ipc.wait_event("service-status", status_is("stopped")));
    EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(RecoveryIpc, ReplaceThenStop) {
    TempDir elsewhere;
    OutsideServer holder(elsewhere.path(), marker_);
    ASSERT_TRUE(holder.ok());
    IpcSession ipc(env_);
    ASSERT_TRUE(ipc.started());
    auto seen = conflict(ipc, holder);
    ASSERT_TRUE(seen);
    const OrderedJson& status = seen->payload;
    EXPECT_EQ(status["conflict"]["default_action"], "kill");

    EXPECT_EQ(recover(ipc, status["generation"], status["conflict"]["issue_revision"], "replace"),
              R"({"reply":null})");
    // The answer comes once no process holds the port; the holder, killed, may still be on its
    // way out (its sockets can close before the process has ended).
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(holder.pid())); }));
    uint64_t crashed_generation = status["generation"];
    EXPECT_TRUE(ipc.wait_event("service-status", [&](const OrderedJson& p) {
        return p["service_id"] == "s1" && p["status"] == "running" &&
               p["generation"].get<uint64_t>() > crashed_generation;
    }));
    EXPECT_EQ(ask(ipc, R"({"cmd":"stop_service","args":{"serviceId":"s1"}})"), R"({"reply":null})");
    EXPECT_TRUE(ipc.wait_event("service-status", status_is("stopped")));
    EXPECT_EQ(ipc.finish(), 0);
}

// Another user may not look into a process's descriptors: run as nobody, the harness sees the
// socket of a server that root started on the port, but not who holds it. It records no conflict
// (neither adopt nor replace could act) and says whose socket keeps the port.
TEST_F(RecoveryIpc, APortHeldOutOfSightIsNamedWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a port as another user";
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* d : {"config", "config/com.mirtoll.quorvane", "data", "run", "home", "app"})
        ASSERT_EQ(::chown((dir_ / d).c_str(), 65534, 65534), 0) << d;
    ASSERT_EQ(::chown((dir_ / "config/com.mirtoll.quorvane/config.json").c_str(), 65534, 65534), 0);
    PreforkServer holder("127.0.0.1", (dir_ / "app").string(), marker_);
    ASSERT_TRUE(holder.ok());
    const std::string port = std::to_string(holder.port());
    IpcSession ipc(env_, {},
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(ipc.started());
    save_command(ipc, "echo 'Error: listen EADDRINUSE: address already in use 127.0.0.1:" + port +
                          "'; exit 1");
    EXPECT_EQ(recover(ipc, 0, nullptr, "retry"), R"({"reply":null})");

    const std::string line = "quorvane: port :" + port +
                             " is held by a process of user root that cannot be looked into "
                             "from here";
    EXPECT_TRUE(ipc.wait_event("service-log", [&](const OrderedJson& p) {
        for (const auto& l : p["lines"])
            if (l["stream"] == "system" && l["text"] == line) return true;
        return false;
    })) << "no line names the port and its owner";
    auto statuses = ipc.events_named("service-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().payload["status"], "crashed");
    for (const auto& s : statuses) EXPECT_TRUE(s.payload["conflict"].is_null());
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv::test
