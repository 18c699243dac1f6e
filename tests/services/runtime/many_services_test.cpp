// Hundreds of services under a desktop's descriptor limits, and kills that fail, driven through
// the real back end (qv-ipc) started under a lowered open-file limit. Every service's process
// carries a marker in its environment, so what is left running is found in /proc.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/crypto.hpp"
#include "support/ipc_session.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::IpcSession;

constexpr const char* kEpoch = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
constexpr int kServices = 200;

std::string service_json(int i, const std::string& marker) {
    return R"({"id":"s)" + std::to_string(i) +
           R"(","project_id":"p1","name":"svc","path":"/tmp","command":")" + marker +
           R"( sleep 300","readiness":null})";
}

// The marked processes once there are `count` of them, or what there are at `limit`: a service
// is "running" as its shell starts, before the shell has run the marked command.
std::set<int> marked_once(const std::string& marker, size_t count,
                          std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto marked = test::live_pids_with_environment(marker);
    while (marked.size() != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        marked = test::live_pids_with_environment(marker);
    }
    return marked;
}

bool none_marked(const std::string& marker, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!test::live_pids_with_environment(marker).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// "Max open files  <soft>  <hard>  files" of /proc/PID/limits: the soft limit.
std::string soft_open_files(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return "";
}

class ManyServices : public ::testing::Test {
  protected:
    ManyServices() : marker_("QV_MARK=" + random_alnum(16)) {
        env_ = test::ipc_folders(dir_.path(), kEpoch);
    }
    ~ManyServices() override {
        // Whatever a failing test left behind.
        for (int pid : test::live_pids_with_environment(marker_)) kill(pid, SIGKILL);
    }

    // qv-ipc with its open-file limit lowered as a desktop session starts programs.
    std::unique_ptr<IpcSession> start_qv_ipc(const std::string& nofile,
                                             const std::vector<std::string>& args = {}) {
        return std::make_unique<IpcSession>(
            env_, args, std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + nofile, "--"});
    }

    // The reply value of one command, or the whole answer line when it is not a reply.
    static OrderedJson call(IpcSession& ipc, const std::string& line) {
        ipc.send(line);
        std::string got = ipc.next_answer(60000);
        auto parsed = parse_ordered_json(got);
        if (!parsed || !parsed->contains("reply")) {
            ADD_FAILURE() << line << "\n  answered: " << got;
            return OrderedJson();
        }
        return (*parsed)["reply"];
    }

    static void save_succeeds(IpcSession& ipc, int expected_revision) {
        ipc.send(
            std::string(
                R"({"cmd":"save_config_snapshot","args":{"config":{"projects":[{"id":"p1","name":"Many"}],"services":[],)") +
            R"("display":{"text_scale":1}},"storeEpoch":")" + kEpoch + R"(","expectedRevision":")" +
            std::to_string(expected_revision) +
            R"(","uiWriteId":"0C1D2E3F-4A5B-4C6D-8E7F-9A0B1C2D3E4F"}})");
        std::string got = ipc.next_answer(60000);
        auto parsed = parse_ordered_json(got);
        ASSERT_TRUE(parsed && parsed->contains("reply")) << got;
        EXPECT_EQ((*parsed)["reply"]["revision"], std::to_string(expected_revision + 1)) << got;
    }

    // Starts every service at once (the replies come as soon as each start is prepared).
    void start_all(IpcSession& ipc) {
        for (int i = 0; i < services_; ++i)
            ipc.send(R"({"cmd":"start_service","args":{"service":)" + service_json(i, marker_) +
                     "}}");
        for (int i = 0; i < services_; ++i) {
            std::string got = ipc.next_answer(60000);
            EXPECT_EQ(got, R"({"reply":null})") << "start " << i;
        }
    }

    // The last status each service reached among `wanted`, waiting until every one has one.
    std::map<std::string, OrderedJson> settle(IpcSession& ipc,
                                              const std::set<std::string>& wanted) {
        std::map<std::string, OrderedJson> last;
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (last.size() < static_cast<size_t>(services_) &&
               std::chrono::steady_clock::now() < deadline) {
            ipc.wait_event(
                "service-status",
                [&](const OrderedJson& p) {
                    if (wanted.count(p["status"].get<std::string>()))
                        last[p["service_id"].get<std::string>()] = p;
                    return false;
                },
                500);
        }
        return last;
    }

    // Starts service s0 and waits until it runs its marked command.
    bool start_one(IpcSession& ipc) {
        if (!ipc.started()) return false;
        EXPECT_EQ(call(ipc, R"({"cmd":"start_service","args":{"service":)" +
                                service_json(0, marker_) + "}}"),
                  OrderedJson());
        return ipc.wait_event("service-status",
                              [](const OrderedJson& p) { return p["status"] == "running"; })
                   .has_value() &&
               marked_once(marker_, 1, 10s).size() == 1;
    }

    void stop_all(IpcSession& ipc) {
        for (int i = 0; i < services_; ++i) {
            EXPECT_EQ(call(ipc, R"({"cmd":"stop_service","args":{"serviceId":"s)" +
                                    std::to_string(i) + R"("}})"),
                      OrderedJson())
                << "stop " << i;
        }
    }

    void starts_past_the_limit_fail_and_every_stop_kills(bool session_trees);
    void two_hundred_run_under_a_desktop_soft_limit(bool session_trees);

    // How many services a test starts.
    int services_ = kServices;

    test::TempDir dir_;
    std::string marker_;
    std::map<std::string, std::string> env_;
};

// The program holds more descriptors than a child may open under its soft limit: the child's
// set-up before its exec must not need a descriptor number above that limit.
void ManyServices::two_hundred_run_under_a_desktop_soft_limit(bool session_trees) {
    rlimit ours{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
    if (ours.rlim_max <= 4096)
        GTEST_SKIP() << "needs a hard open-file limit above 4096; here it is " << ours.rlim_max;
    std::vector<std::string> args;
    if (session_trees) args.push_back("--session-trees");
    auto ipc = start_qv_ipc("1024:" + std::to_string(ours.rlim_max), args);
    ASSERT_TRUE(ipc->started());

    start_all(*ipc);
    auto settled = settle(*ipc, {"running", "crashed"});
    ASSERT_EQ(settled.size(), static_cast<size_t>(kServices));
    for (const auto& [id, status] : settled)
        EXPECT_EQ(status["status"], "running") << id << ": " << status.dump();

    auto running = marked_once(marker_, kServices, 20s);
    EXPECT_EQ(running.size(), static_cast<size_t>(kServices));
    for (int pid : running) EXPECT_EQ(soft_open_files(pid), "1024") << "pid " << pid;
    // The program itself runs with its soft limit raised.
    EXPECT_EQ(soft_open_files(ipc->pid()), std::to_string(ours.rlim_max));

    save_succeeds(*ipc, 0);

    stop_all(*ipc);
    EXPECT_TRUE(none_marked(marker_, 20s))
        << test::live_pids_with_environment(marker_).size() << " left";
    EXPECT_EQ(ipc->finish(60000), 0);
}

TEST_F(ManyServices, TwoHundredRunUnderADesktopSoftLimitAndKeepItForThemselves) {
    two_hundred_run_under_a_desktop_soft_limit(false);
}

TEST_F(ManyServices, OnTheSessionBackEndTwoHundredRunUnderADesktopSoftLimit) {
    two_hundred_run_under_a_desktop_soft_limit(true);
}

// Under a hard limit of 1024 the starts past it fail, and every stop still ends its service:
// the session back end needs a scan of /proc and its signals where no descriptor is left.
void ManyServices::starts_past_the_limit_fail_and_every_stop_kills(bool session_trees) {
    std::vector<std::string> args;
    if (session_trees) args.push_back("--session-trees");
    // Enough services to reach the limit: a running service holds three descriptors (its
    // terminal, its pidfd, its job's member list), two on the session back end (forced, or where
    // no cgroup can be made).
    services_ = session_trees || test::why_no_cgroup() ? 600 : 400;
    auto ipc = start_qv_ipc("1024:1024", args);
    ASSERT_TRUE(ipc->started());

    start_all(*ipc);
    auto settled = settle(*ipc, {"running", "crashed"});
    ASSERT_EQ(settled.size(), static_cast<size_t>(services_));
    size_t running = 0;
    for (const auto& [id, status] : settled) {
        if (status["status"] == "running") {
            ++running;
            continue;
        }
        // A start past the limit fails as it did before the limit was raised: at its spawn (with
        // the OS error), at its terminal's registration, or at owning its tree (no exit code).
        std::string kind = status["failure"]["kind"].get<std::string>();
        EXPECT_TRUE(kind == "spawn" || kind == "terminal" || kind == "signal")
            << id << ": " << status.dump();
        if (kind == "spawn") {
            EXPECT_NE(status["failure"]["message"].get<std::string>().find("(os error 24)"),
                      std::string::npos)
                << status.dump();
        }
    }
    EXPECT_GT(running, 0u);
    EXPECT_LT(running, static_cast<size_t>(services_));
    // Exactly the services shown running have a process (a failed start's is killed).
    EXPECT_EQ(marked_once(marker_, running, 5s).size(), running);

    save_succeeds(*ipc, 0);

    stop_all(*ipc);
    // Load makes the stops slower, never wrong: every service reports "stopped" (however long
    // that takes), and then none of their processes is left once a kill that failed for want of
    // descriptors has had its retries (every 5 s).
    auto stopped = settle(*ipc, {"stopped"});
    EXPECT_EQ(stopped.size(), static_cast<size_t>(services_));
    EXPECT_TRUE(none_marked(marker_, 12s))
        << test::live_pids_with_environment(marker_).size() << " left under \"stopped\"";
    EXPECT_EQ(ipc->finish(60000), 0);
}

TEST_F(ManyServices, UnderAHardLimitOf1024StartsPastItFailAndEveryStopStillKills) {
    starts_past_the_limit_fail_and_every_stop_kills(false);
}

TEST_F(ManyServices, OnTheSessionBackEndUnderAHardLimitOf1024EveryStopStillKills) {
    starts_past_the_limit_fail_and_every_stop_kills(true);
}

// The exit handler that ends the trees still owned runs after the crypto library's own: it must
// not need it.
TEST_F(ManyServices, WithTheTreeGuardTheExitAfterAServiceRanIsClean) {
    IpcSession ipc(env_, {"--tree-guard"});
    ASSERT_TRUE(start_one(ipc));
    EXPECT_EQ(call(ipc, R"({"cmd":"stop_service","args":{"serviceId":"s0"}})"), OrderedJson());
    EXPECT_TRUE(ipc.wait_event("service-status",
                               [](const OrderedJson& p) { return p["status"] == "stopped"; }));
    EXPECT_EQ(ipc.finish(), 0);
}

// A kill that reaches nothing (as when cgroup.kill cannot be opened) leaves the tree owned: the
// service stays "running" while its process lives, and the escalation kills it.
TEST_F(ManyServices, AFailedKillIsRetriedByTheEscalation) {
    auto ipc =
        std::make_unique<IpcSession>(env_, std::vector<std::string>{"--fail-tree-kills", "1"});
    ASSERT_TRUE(start_one(*ipc));

    auto stop_at = std::chrono::steady_clock::now();
    EXPECT_EQ(call(*ipc, R"({"cmd":"stop_service","args":{"serviceId":"s0"}})"), OrderedJson());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(test::live_pids_with_environment(marker_).size(), 1u)
        << "the failed kill reached the service";
    auto statuses = call(*ipc, R"({"cmd":"get_statuses"})");
    EXPECT_EQ(statuses["s0"]["status"], "running") << statuses.dump();

    // The escalation (5 s after the stop) kills it, and the exit watcher records the end.
    ASSERT_TRUE(ipc->wait_event(
        "service-status", [](const OrderedJson& p) { return p["status"] == "stopped"; }, 15000));
    EXPECT_GE(std::chrono::steady_clock::now() - stop_at, 4s);
    EXPECT_TRUE(none_marked(marker_, 5s));
    EXPECT_EQ(ipc->finish(), 0);
}

TEST_F(ManyServices, ASecondStopFindsTheTreeAFailedKillLeftAndKillsIt) {
    auto ipc = start_qv_ipc("1024:1024", {"--fail-tree-kills", "1"});
    ASSERT_TRUE(start_one(*ipc));

    EXPECT_EQ(call(*ipc, R"({"cmd":"stop_service","args":{"serviceId":"s0"}})"), OrderedJson());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(test::live_pids_with_environment(marker_).size(), 1u)
        << "the failed kill reached the service";

    auto second_at = std::chrono::steady_clock::now();
    EXPECT_EQ(call(*ipc, R"({"cmd":"stop_service","args":{"serviceId":"s0"}})"), OrderedJson());
    ASSERT_TRUE(ipc->wait_event(
        "service-status", [](const OrderedJson& p) { return p["status"] == "stopped"; }, 15000));
    // Well before the first stop's escalation would have come.
    EXPECT_LT(std::chrono::steady_clock::now() - second_at, 3s);
    EXPECT_TRUE(none_marked(marker_, 5s));
    EXPECT_EQ(ipc->finish(), 0);
}

}  // namespace
}  // namespace qv
