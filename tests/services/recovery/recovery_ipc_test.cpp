// The recovery driven from outside, as a script drives the back end: the built qv-ipc harness
// starts a service whose port a Node server started outside the program holds, sees the
// conflict with its holder, recovers with "adopt" or "replace", stops the service, and ends;
// no process of either is left.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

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

    // The first status with a conflict.
    static std::optional<IpcEvent> conflict_status(IpcSession& ipc) {
        return ipc.wait_event("service-status", [](const OrderedJson& p) {
            return p["service_id"] == "s1" && !p["conflict"].is_null();
        });
    }

    // Start, crash on the held port, and the conflict that names the holder.
    std::optional<IpcEvent> conflict(IpcSession& ipc, const OutsideServer& holder) {
        save_service(ipc, holder.port());
        EXPECT_EQ(recover(ipc, 0, nullptr, "retry"), R"({"reply":null})");
        auto found = conflict_status(ipc);
        if (!found) return found;
        for (const auto& h : found->payload["conflict"]["holders"]) {
            EXPECT_EQ(h["pid"], holder.pid());
            EXPECT_EQ(h["kind"], "native");
        }
        return found;
    }

    // The harness runs as nobody (the program as a plain user): its folders become nobody's, and
    // it runs from a copy nobody can reach.
    void hand_folders_to_nobody() {
        ::chmod(dir_.path().c_str(), 0755);
        harness_ = harness_for_another_user(dir_.path());
        ASSERT_FALSE(harness_.empty()) << "the harness could not be copied for nobody";
        for (const char* d :
             {"config", "config/com.mirtoll.quorvane", "data", "run", "home", "app"})
            ASSERT_EQ(::chown((dir_ / d).c_str(), 65534, 65534), 0) << d;
        ASSERT_EQ(::chown((dir_ / "config/com.mirtoll.quorvane/config.json").c_str(), 65534, 65534),
                  0);
    }

    // Saves a service that reports the port in use and exits, and starts it.
    void crash_on(IpcSession& ipc, uint16_t port) {
        save_command(ipc, "echo 'Error: listen EADDRINUSE: address already in use 127.0.0.1:" +
                              std::to_string(port) + "'; exit 1");
        EXPECT_EQ(recover(ipc, 0, nullptr, "retry"), R"({"reply":null})");
    }

    // The service's system lines so far.
    static std::vector<std::string> system_lines(const IpcSession& ipc) {
        std::vector<std::string> out;
        for (const auto& e : ipc.events_named("service-log"))
            for (const auto& l : e.payload["lines"])
                if (l["stream"] == "system") out.push_back(l["text"]);
        return out;
    }

    static std::function<bool(const OrderedJson&)> system_line(const std::string& text) {
        return [text](const OrderedJson& p) {
            for (const auto& l : p["lines"])
                if (l["stream"] == "system" && l["text"] == text) return true;
            return false;
        };
    }

    static std::function<bool(const OrderedJson&)> status_is(const std::string& status) {
        return [status](const OrderedJson& p) {
            return p["service_id"] == "s1" && p["status"] == status;
        };
    }

    TempDir dir_;
    std::map<std::string, std::string> env_;
    std::string marker_;
    std::string harness_;  // the harness nobody runs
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
    hand_folders_to_nobody();
    PreforkServer holder("127.0.0.1", (dir_ / "app").string(), marker_);
    ASSERT_TRUE(holder.ok());
    const std::string port = std::to_string(holder.port());
    IpcSession ipc(env_, {}, kAsNobody, "", harness_);
    ASSERT_TRUE(ipc.started());
    crash_on(ipc, holder.port());

    const std::string line = "quorvane: port :" + port +
                             " is held by a process of user root that cannot be looked into "
                             "from here";
    EXPECT_TRUE(ipc.wait_event("service-log", system_line(line)))
        << "no line names the port and its owner";
    auto statuses = ipc.events_named("service-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().payload["status"], "crashed");
    for (const auto& s : statuses) EXPECT_TRUE(s.payload["conflict"].is_null());
    EXPECT_EQ(ipc.finish(), 0);
}

// nginx's set-up: a root master whose workers serve as the program's user. The harness, run as
// that user, sees the workers but not the master, which would fork new ones for every worker
// ended; the socket belongs to root, which none of the workers is. Neither adopt nor replace
// could free the port: both answer "not-eligible", end nothing, and a line names who keeps it.
TEST_F(RecoveryIpc, AServerWhoseMasterIsOutOfSightIsNeitherAdoptedNorEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a master whose workers are nobody";
    hand_folders_to_nobody();
    PreforkServer holder("127.0.0.1", (dir_ / "app").string(), marker_, {"--user", "nobody"});
    ASSERT_TRUE(holder.ok());
    std::vector<uint32_t> workers = holder.workers();
    std::sort(workers.begin(), workers.end());
    ASSERT_EQ(workers.size(), 2u);
    IpcSession ipc(env_, {}, kAsNobody, "", harness_);
    ASSERT_TRUE(ipc.started());
    crash_on(ipc, holder.port());
    auto seen = conflict_status(ipc);
    ASSERT_TRUE(seen) << "the workers are seen holding the port";
    const OrderedJson& c = seen->payload["conflict"];
    EXPECT_EQ(c["match_kind"], "exact");
    EXPECT_EQ(c["default_action"], "adopt");
    ASSERT_FALSE(c["holders"].empty());
    for (const auto& h : c["holders"])
        EXPECT_TRUE(std::count(workers.begin(), workers.end(), h["pid"].get<uint32_t>())) << h;

    const std::string line = "quorvane: port :" + std::to_string(holder.port()) +
                             " is also held by processes that cannot be ended from here: a "
                             "process of user root that cannot be looked into; seen holding "
                             "it: pid " +
                             std::to_string(workers[0]) + " (nobody, python3), pid " +
                             std::to_string(workers[1]) + " (nobody, python3)";
    for (const std::string action : {"adopt", "replace"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(recover(ipc, seen->payload["generation"], c["issue_revision"], action),
                  R"({"reject":"not-eligible"})");
        auto lines = system_lines(ipc);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), line);
        std::vector<uint32_t> now = holder.workers();
        std::sort(now.begin(), now.end());
        EXPECT_EQ(now, workers) << "a worker was ended";
    }
    EXPECT_TRUE(process_alive(holder.pid()));
    EXPECT_EQ(ipc.finish(), 0);
}

// Where the master is out of sight and the socket is its workers' user's, nothing tells the
// program of the master: the workers are adopted. The stop ends them once; the master forks
// new ones, which are not the run's, so the stop ends there, says why, and the run stays
// adopted instead of ending workers without end.
TEST_F(RecoveryIpc, TheStopOfAServerWhoseMasterForksAgainEndsOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a master whose workers are nobody";
    hand_folders_to_nobody();
    PreforkServer holder("127.0.0.1", (dir_ / "app").string(), marker_,
                         {"--user", "nobody", "--socket-user", "--recycle"});
    ASSERT_TRUE(holder.ok());
    const std::vector<uint32_t> adopted = holder.workers();
    ASSERT_EQ(adopted.size(), 2u);
    IpcSession ipc(env_, {}, kAsNobody, "", harness_);
    ASSERT_TRUE(ipc.started());
    crash_on(ipc, holder.port());
    auto seen = conflict_status(ipc);
    ASSERT_TRUE(seen);
    EXPECT_EQ(recover(ipc, seen->payload["generation"], seen->payload["conflict"]["issue_revision"],
                      "adopt"),
              R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("service-status", status_is("adopted")));

    EXPECT_EQ(ask(ipc, R"({"cmd":"stop_service","args":{"serviceId":"s1"}})"), R"({"reply":null})");
    const std::string line = "quorvane: port :" + std::to_string(holder.port()) +
                             " is taken again by new processes once its holders are ended; what "
                             "starts them cannot be seen from here, so the stop ends and the "
                             "service stays adopted";
    ASSERT_TRUE(ipc.wait_event("service-log", system_line(line)))
        << "the stop gave no reason for ending with the port still held";
    for (uint32_t pid : adopted) EXPECT_TRUE(process_gone(static_cast<pid_t>(pid))) << pid;
    std::vector<uint32_t> forked = holder.workers();
    EXPECT_EQ(forked.size(), 2u) << "the master forked its workers again";
    // Two more of the stop's periods (5 s each): nothing more is ended.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_EQ(holder.workers(), forked) << "the stop went on ending the master's new workers";
    auto statuses = ipc.events_named("service-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().payload["status"], "adopted");
    auto lines = system_lines(ipc);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv::test
