#pragma once
// The agent tools as an agent meets them: the real endpoint on its socket with the program's own
// dispatch, a configuration of projects, services and actions, one trusted local connection and
// one scoped connection, and a clock the test moves. Every call is one request on a new
// connection to the socket. The runtime is shut down at the end, so no service outlives a test.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "common/clock.hpp"
#include "config/config_owner.hpp"

namespace qv::test {

inline constexpr const char* kLocal = kConnectionA;
inline constexpr const char* kScoped = kConnectionB;

inline Timings tools_timings() {
    Timings t;
    t.stop_escalation = std::chrono::milliseconds(300);
    t.shutdown_pid_wait = std::chrono::milliseconds(600);
    t.shutdown_second_kill = std::chrono::milliseconds(100);
    t.login_shell_limit = std::chrono::milliseconds(500);
    return t;
}

inline Connection local_connection() {
    Connection c = paired(kLocal, kTokenA, "This computer");
    c.trusted_local = true;
    return c;
}

inline Connection scoped_connection(std::vector<Grant> grants, bool create_projects = false) {
    Connection c = paired(kScoped, kTokenB, "scoped agent");
    c.grants.projects = std::move(grants);
    c.grants.create_projects = create_projects;
    return c;
}

class ToolsFixture {
  public:
    // config_members as AgentFixture takes them.
    ToolsFixture(const std::string& config_members, std::vector<Connection> connections,
                 Timings timings = tools_timings())
        : agent_(timings, "run", config_members) {
        agent_.seed_registry(true, std::move(connections));
        McpHostOptions options;
        options.clock = clock_;
        host_ = agent_.load(std::move(options));
    }
    ~ToolsFixture() {
        host_.reset();
        agent_.manager()->shutdown();
    }

    McpHost& host() { return *host_; }
    ManualClock& clock() { return *clock_; }
    AgentFixture& agent() { return agent_; }
    ConfigOwner& owner() { return *agent_.shell()->state<ConfigOwner>(); }
    std::string app_instance_id() {
        auto lock = host_->guarded().lock();
        return (*lock)->app_instance_id;
    }

    // The envelope of one call; null when no reply line came.
    Json call(const std::string& connection, const std::string& method,
              Json arguments = Json::object()) {
        Request r = request_for(connection, connection == kLocal ? kTokenA : kTokenB, method);
        r.arguments = std::move(arguments);
        Client client(agent_.socket_path());
        if (!client.connected()) return nullptr;
        auto line = request_line(r);
        return line ? reply_result(client.exchange(*line)) : Json(nullptr);
    }

    // A commit that changes nothing but the revision, as pairing makes one.
    void commit_nothing() {
        auto done = owner().transact(CommitGuard{}, no_change());
        if (!done) throw std::runtime_error(done.error());
    }

  private:
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    AgentFixture agent_;
    std::shared_ptr<McpHost> host_;
};

}  // namespace qv::test
