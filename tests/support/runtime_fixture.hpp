#pragma once
// A ProcessManager with a recording shell, a drained diagnostics recorder and shrunk timings.
// Services run real commands in real pseudo-terminals; teardown always calls shutdown.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "diagnostics/recorder.hpp"
#include "host/app_shell.hpp"
#include "platform/proc.hpp"
#include "services/process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

using namespace std::chrono_literals;

inline std::string read_cmdline(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Live processes (not zombies) whose command line holds `marker`.
inline std::vector<uint32_t> live_pids_with(const std::string& marker) {
    std::vector<uint32_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        uint32_t pid = static_cast<uint32_t>(std::stoul(name));
        if (pid == static_cast<uint32_t>(::getpid())) continue;
        const std::string cmdline = read_cmdline(name);
        if (cmdline.find(marker) == std::string::npos) continue;
        // A tree's keeper carries its command in its arguments: what counts is what ran it.
        if (cmdline.find("quorvane-keeper") == 0 ||
            cmdline.find("/quorvane-keeper") < cmdline.find('\0'))
            continue;
        if (process_alive(pid)) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

class RuntimeTest : public ::testing::Test {
  protected:
    // Shrunk, so tests of the other paths do not wait for the real durations.
    static Timings fast_timings() {
        Timings t;
        t.stop_escalation = 300ms;
        t.adopted_rekill = 300ms;
        t.crash_notification_delay = 100ms;
        t.shutdown_pid_wait = 600ms;
        t.shutdown_pid_poll = 20ms;
        t.shutdown_second_kill = 100ms;
        // The environment of these children does not matter here: a user's slow login shell
        // (rc files that wait on a lock) must not hold every start up for the full limit.
        t.login_shell_limit = 500ms;
        return t;
    }

    void make_manager(Timings timings = fast_timings(),
                      ProcessTreeOps trees = platform_process_trees()) {
        shell = std::make_shared<RecordingShell>(
            AppFolders{dir.path() / "config", dir.path() / "data", dir.path() / "run"});
        manager = std::make_shared<ProcessManager>(runtime, timings, std::move(trees));
        manager->set_recorder(diag.handle);
        manager->set_terminal_recorder(diag.handle);
        shell->manage(manager);
        shell->manage(std::make_shared<Diagnostics>(diag.handle));
    }

    void SetUp() override { make_manager(); }

    // The record's generation, 0 when there is none.
    uint64_t generation_of(const std::string& id) {
        auto services = manager->services.lock();
        auto it = (*services)->find(id);
        return it == (*services)->end() ? 0 : it->second.generation;
    }

    void TearDown() override {
        if (manager) manager->shutdown();
        // Every event the runtime recorded passed the registry.
        EXPECT_EQ(diag.handle.shared().invalid.load(), 0u);
        if (!marker_.empty()) {
            EXPECT_TRUE(eventually([&] { return live_pids_with(marker_).empty(); }))
                << "a process of a test's tree outlived shutdown";
        }
    }

    // A marker unique to this test, to find its processes.
    const std::string& marker() {
        if (marker_.empty()) marker_ = "qvmark" + random_alnum(12);
        return marker_;
    }

    Service service(const std::string& id, const std::string& command) {
        Service s;
        s.id = id;
        s.project_id = "proj";
        s.name = id + "-name";
        s.path = dir.path().string();
        s.command = command;
        return s;
    }

    // A command whose tree (the shell and a background child) sleeps for a long time; each
    // process is recognisable by the test's marker.
    std::string long_sleep(const std::string& before = "echo up; ") {
        return before + "(exec -a " + marker() + " sleep 30) & exec -a " + marker() + " sleep 30";
    }

    std::vector<Event> drain_events() {
        std::vector<Event> out;
        while (auto m = diag.receiver.try_receive()) {
            if (auto* e = std::get_if<EventMessage>(&*m)) out.push_back(e->event);
        }
        return out;
    }

    // Drains events into `events` until pred holds for all drained so far, or the time is up.
    bool collect_events(std::vector<Event>& events,
                        const std::function<bool(const std::vector<Event>&)>& pred,
                        std::chrono::milliseconds limit = 5000ms) {
        return eventually(
            [&] {
                for (auto& e : drain_events()) events.push_back(std::move(e));
                return pred(events);
            },
            limit);
    }

    std::vector<OrderedJson> statuses_of(const std::string& id) {
        std::vector<OrderedJson> out;
        for (const auto& e : shell->events_named("service-status"))
            if (e.payload["service_id"] == id) out.push_back(e.payload);
        return out;
    }

    // Waits for a "service-status" of id whose "status" is `status`.
    std::optional<OrderedJson> wait_status(const std::string& id, const std::string& status,
                                           int ms = 5000) {
        auto found = shell->wait_for_match(
            "service-status",
            [&](const OrderedJson& p) { return p["service_id"] == id && p["status"] == status; },
            ms);
        if (!found) return std::nullopt;
        return found->payload;
    }

    std::vector<std::string> system_lines(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& l : manager->logs.lines(id)) out.push_back(l.text);
        return out;
    }

    // A project start in progress for project_id; the receiver sees its cancel signal.
    WatchReceiver add_project_operation(const std::string& project_id) {
        auto ops = manager->project_operations.lock();
        ProjectOperation op;
        WatchReceiver cancelled = op.cancel.subscribe();
        (**ops).emplace(project_id, std::move(op));
        return cancelled;
    }

    TempDir dir;
    DiagnosticsParts diag = create_diagnostics();
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
    std::shared_ptr<RecordingShell> shell;
    ManagerHandle manager;

  private:
    std::string marker_;
};

// Facts of an event as text, "" when absent.
inline std::string fact(const Event& e, const std::string& name) {
    auto it = e.facts.find(name);
    if (it == e.facts.end()) return "";
    return it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
}

}  // namespace qv::test
