#pragma once
// The runtime fixture with a configuration owner of its own registered beside the
// ProcessManager, and a way to put a configuration in place as a committed write.

#include "config/config_owner.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {

class ConfiguredRuntimeTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        auto opened = ConfigOwner::open(shell->folders());
        ASSERT_TRUE(opened.ok()) << opened.error();
        owner = *opened;
        shell->manage(owner);
    }

    // Commits `config` (menu_bar_notice_sent included) as an internal write.
    void save(const AppConfig& config) {
        auto committed =
            owner->transact(CommitGuard{WriterKind::Internal, std::nullopt}, [&](ConfigState& s) {
                s.config = config;
                return Status{};
            });
        ASSERT_TRUE(committed.ok()) << committed.error();
    }

    AppConfig saved() {
        auto state = owner->snapshot();
        EXPECT_TRUE(state.ok());
        return state.ok() ? state->config : AppConfig{};
    }

    std::string revision() {
        auto state = owner->snapshot();
        return state.ok() ? state->native.revision : std::string();
    }

    static Project project(std::string id, std::string name) {
        Project p;
        p.id = std::move(id);
        p.name = std::move(name);
        return p;
    }

    // A saved service of project_id running `command`.
    Service saved_service(const std::string& id, const std::string& project_id,
                          const std::string& command) {
        Service s = service(id, command);
        s.project_id = project_id;
        return s;
    }

    std::shared_ptr<ConfigOwner> owner;
};

}  // namespace qv::test
