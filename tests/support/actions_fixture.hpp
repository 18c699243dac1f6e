#pragma once
// The runtime fixture (real processes, a drained recorder, shrunk timings, shutdown and a
// no-process-left check in teardown) with helpers for action runs and the command rows.

#include <future>
#include <mutex>

#include "app/program_commands.hpp"
#include "platform/process_tree.hpp"
#include "services/actions.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {

class ActionsTest : public RuntimeTest {
  protected:
    static Timings action_timings() {
        Timings t = fast_timings();
        t.action_log_flush = 20ms;
        t.restart_exit_wait = 2000ms;
        // The login shell asked for the services' environment: no user values needed here.
        t.login_shell_limit = 200ms;
        return t;
    }

    void SetUp() override { make_manager(action_timings()); }

    ProjectAction action(const std::string& id, const std::string& command) {
        ProjectAction a;
        a.id = id;
        a.name = id + "-name";
        a.command = command;
        a.path = dir.path().string();
        return a;
    }

    // The "action-run" payloads of id, in order.
    std::vector<OrderedJson> runs_of(const std::string& id) {
        std::vector<OrderedJson> out;
        for (const auto& e : shell->events_named("action-run"))
            if (e.payload["action_id"] == id) out.push_back(e.payload);
        return out;
    }

    // Waits for the "action-run" that ends a run of id; its payload.
    std::optional<OrderedJson> wait_run_end(const std::string& id, int ms = 10000) {
        auto found = shell->wait_for_match(
            "action-run",
            [&](const OrderedJson& p) { return p["action_id"] == id && p["running"] == false; },
            ms);
        if (!found) return std::nullopt;
        return found->payload;
    }

    // "stream:text" of every line the store holds for id.
    std::vector<std::string> stored(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& l : manager->logs.lines(id)) out.push_back(l.stream + ":" + l.text);
        return out;
    }

    // The same of every line sent in "service-log" events for id, in order.
    std::vector<std::string> sent(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : shell->events_named("service-log")) {
            if (e.payload["service_id"] != id) continue;
            for (const auto& l : e.payload["lines"])
                out.push_back(l["stream"].get<std::string>() + ":" + l["text"].get<std::string>());
        }
        return out;
    }

    bool stored_has(const std::string& id, const std::string& line) {
        auto lines = stored(id);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::optional<uint32_t> action_pid(const std::string& id) {
        auto runs = manager->action_runs.lock();
        auto it = (*runs)->find(id);
        if (it == (*runs)->end()) return std::nullopt;
        return it->second.pid;
    }

    // "kind/outcome" of the "action.operation" events drained so far.
    std::vector<std::string> action_trail(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.event != EventName::ActionOperation) continue;
            out.push_back(fact(e, "kind") + "/" + std::string(to_text(e.outcome)));
        }
        return out;
    }

    // Task rows run on the runtime's blocking pool, as start-up registers it.
    void enable_task_rows() {
        auto rt = runtime;
        shell->manage(std::make_shared<TaskSpawner>(
            TaskSpawner{[rt](std::function<void()> task) { rt->post_blocking(std::move(task)); }}));
    }

    // The answer of a command: its JSON text, or "reject:" and the rejection's JSON text.
    std::string call(const std::string& name, const Json& args, int seconds = 15) {
        auto answer = std::make_shared<std::promise<std::string>>();
        ReplyChannel ch(
            [answer](Answer a) { answer->set_value(a.ok ? a.json : "reject:" + a.json); });
        dispatch_command(shell, Invocation{name, args, ch});
        auto f = answer->get_future();
        if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready)
            return "<no answer>";
        return f.get();
    }
};

// Counts every kill of a tree; with `real` the tree is also killed, without it nothing dies
// (teardown then kills the counted trees for real).
class CountedKills {
  public:
    ProcessTreeOps ops(bool real) {
        ProcessTreeOps trees;
        trees.own = own_process_tree;
        trees.kill = [this, real](TreeRef tree) -> KillStatus {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                kills_.push_back(tree.pid);
            }
            if (real) return kill_process_tree(tree);
            return {};
        };
        return trees;
    }
    size_t of(uint32_t pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(kills_.begin(), kills_.end(), pid);
    }
    void kill_all_for_real() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t pid : kills_) (void)kill_process_tree(TreeRef(pid, 0));
    }

  private:
    std::mutex mutex_;
    std::vector<uint32_t> kills_;
};

}  // namespace qv::test
