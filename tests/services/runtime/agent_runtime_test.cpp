// The agents' runtime operations: start and stop only at the generation the agent saw, and the
// bounded output read, against real services in real pseudo-terminals.

#include "services/agent_runtime.hpp"

#include "common/utf8.hpp"
#include "services/process.hpp"
#include "services/service_start.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

class AgentRuntimeTest : public RuntimeTest {
  protected:
    std::string control(const Service& s, uint64_t expected, bool start) {
        auto done = control_service_for_agent(manager, shell, s, expected, start);
        return done ? "ok" : done.error();
    }
    // The output once `done` holds for it (or the last read).
    AgentServiceOutput output_when(const std::string& id, uint32_t limit,
                                   const std::function<bool(const AgentServiceOutput&)>& done) {
        AgentServiceOutput out;
        eventually([&] {
            out = service_output_for_agent(*manager, id, limit);
            return done(out);
        });
        return out;
    }
    static std::vector<std::string> texts(const AgentServiceOutput& out) {
        std::vector<std::string> t;
        for (const auto& l : out.lines) t.push_back(l.text);
        return t;
    }
};

TEST_F(AgentRuntimeTest, StartAndStopOnlyAtTheGenerationTheAgentSaw) {
    Service web = service("web", long_sleep());
    {
        // Refused by the gate during finalization, which the agent sees as unavailable.
        auto begun = begin_update_finalization(*manager, false, *shell);
        ASSERT_TRUE(begun && begun->empty());
        EXPECT_EQ(control(web, 0, true), "unavailable");
        abort_update_finalization(*manager);
    }
    EXPECT_EQ(control(web, 3, true), "state-changed");  // it never ran: only 0 is current
    EXPECT_EQ(control(web, 0, true), "ok");
    ASSERT_TRUE(wait_status("web", "running"));
    const uint64_t g = generation_of("web");
    const size_t statuses = statuses_of("web").size();
    EXPECT_EQ(control(web, g, true), "ok");  // already running: nothing is started
    EXPECT_EQ(generation_of("web"), g);
    EXPECT_EQ(statuses_of("web").size(), statuses);
    EXPECT_EQ(control(web, g - 1, true), "state-changed");
    EXPECT_EQ(control(web, g - 1, false), "state-changed");

    manager->admission->set_definitions_settled(false);
    EXPECT_EQ(control(web, g, true), "unavailable");
    EXPECT_EQ(control(web, g, false), "unavailable");
    manager->admission->set_definitions_settled(true);

    // A run on its way down is not "already running".
    StopFlag flag;
    {
        auto services = manager->services.lock();
        flag = (*services)->at("web").stop_requested;
    }
    flag->store(true);
    EXPECT_EQ(control(web, g, true), "state-changed");
    flag->store(false);

    EXPECT_EQ(control(web, g, false), "ok");
    EXPECT_TRUE(wait_status("web", "stopped"));
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
}

TEST_F(AgentRuntimeTest, AnAdoptedServiceIsNotTheAgentsAndHasNoOutput) {
    Service web = service("web", "true");
    uint64_t g = manager->next_generation();
    {
        auto services = manager->services.lock();
        ServiceRuntime r = new_service_runtime("proj");
        r.generation = g;
        r.process_status = ProcessStatus::Adopted;
        r.owned = false;
        r.pid = 4120;
        r.adopted_pids = {4120};
        (**services)["web"] = std::move(r);
    }
    EXPECT_EQ(control(web, g, true), "not-owned");
    EXPECT_EQ(control(web, g, false), "not-owned");
    auto out = service_output_for_agent(*manager, "web", 100);
    EXPECT_EQ(out.status.process_status, ProcessStatus::Adopted);
    EXPECT_TRUE(out.lines.empty());
    EXPECT_FALSE(out.available);

    auto never = service_output_for_agent(*manager, "never", 100);
    EXPECT_EQ(
        dump_json(to_json(never)),
        dump_json(to_json(AgentServiceOutput{idle_service_status("never"), {}, false, false})));
    EXPECT_EQ(never.status.generation, 0u);
    EXPECT_FALSE(never.available);
}

TEST_F(AgentRuntimeTest, OutputShowsWhatTheTerminalShowsAsPlainText) {
    ASSERT_TRUE(
        start_service(shell, manager,
                      service("web",
                              "printf 'Building 50%%\\rBuilding 75%%\\rBuilding 100%%\\r\\r\\n'; "
                              "printf '\\033[31mred\\033[0m text\\n'; exec sleep 30")));
    auto out = output_when("web", 100, [](const AgentServiceOutput& o) {
        return !o.lines.empty() && o.lines.back().text == "red text";
    });
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[0].stream, "system");
    EXPECT_NE(out.lines[0].ts, 0u);
    EXPECT_EQ(out.lines[1].text, "Building 100%");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(out.lines[i].stream, "terminal");
        EXPECT_EQ(out.lines[i].ts, 0u);
        EXPECT_TRUE(out.lines[i].spans.empty());
    }
    EXPECT_TRUE(out.available);
    EXPECT_FALSE(out.truncated);
    EXPECT_EQ(out.status.process_status, ProcessStatus::Running);
}

TEST_F(AgentRuntimeTest, LimitsKeepTheNewestLinesAndCutAtCharacterBoundaries) {
    struct Case {
        std::string name;
        std::string command;  // what the service prints before it sleeps
        uint32_t limit;
        std::vector<size_t> sizes;  // bytes of each line returned, oldest first
        std::string last;           // the newest line's text
    };
    const std::string x4096 = "head -c 4096 /dev/zero | tr '\\0' x; echo";
    const std::vector<Case> cases = {
        {"300 lines, limit 100", "seq 1 300", 100, std::vector<size_t>(100, 3), "300"},
        {"100 lines of 4096 bytes fill the 65536-byte budget with 16",
         "for i in $(seq 100); do " + x4096 + "; done", 100, std::vector<size_t>(16, 4096),
         std::string(4096, 'x')},
        {"two-byte characters cut at 4096 bytes, a split character left out",
         "printf '\\303\\251%.0s' $(seq 2500); echo; printf 'a%.0s' $(seq 4095); "
         "printf '\\303\\251\\n'",
         2,
         {4096, 4095},
         std::string(4095, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "s" + std::to_string(&c - cases.data());
        ASSERT_TRUE(start_service(shell, manager, service(id, c.command + "; exec sleep 30")));
        auto sizes_of = [](const AgentServiceOutput& o) {
            std::vector<size_t> sizes;
            for (const auto& l : o.lines) sizes.push_back(l.text.size());
            return sizes;
        };
        // Read again until the whole output is there.
        auto out = output_when(id, c.limit, [&](const AgentServiceOutput& o) {
            return !o.lines.empty() && o.lines.back().text == c.last && sizes_of(o) == c.sizes;
        });
        EXPECT_EQ(sizes_of(out), c.sizes);
        EXPECT_EQ(out.lines.back().text, c.last);
        EXPECT_TRUE(out.truncated);
        EXPECT_TRUE(is_valid_utf8(texts(out).front()));
    }
}

}  // namespace
}  // namespace qv::test
