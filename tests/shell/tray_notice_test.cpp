// The close-to-tray notice over real services and a real configuration owner: said once, only
// after the flag is committed, and never when the commit fails.

#include "shell/tray_notice.hpp"

#include <gtest/gtest.h>

#include <future>

#include "services/admission.hpp"
#include "services/definitions.hpp"
#include "services/service_start.hpp"
#include "shell/tray_menu.hpp"
#include "support/configured_runtime_fixture.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

class Notice : public test::ConfiguredRuntimeTest {
  protected:
    // Saves one project holding `ids` and starts each of them.
    void run_services(const std::vector<std::string>& ids, bool save_them = true) {
        // Builds on what is already saved, so a second call adds to the first one's services. With
        // `save_them` false the services run but stay out of the configuration.
        AppConfig config = saved();
        if (config.projects.empty()) config.projects = {project("p", "P")};
        for (const auto& id : ids) {
            Service s = saved_service(id, "p", long_sleep());
            if (save_them) config.services.push_back(s);
            // A failed ASSERT returns from this helper and not from the test, whose body would
            // then carry on.
            ASSERT_TRUE(start_service(shell, manager, s).ok());
        }
        save(config);
        for (const auto& id : ids) ASSERT_TRUE(wait_status(id, "running"));
        // Forgets what the setup made the shell record, so the tests count from the notice on.
        shell->clear();
    }

    fs::path config_file() const { return shell->folders().config / kConfigFileName; }

    // Checks the shared title along the way with EXPECT, so a wrong title fails the test but the
    // body is still collected.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& n : shell->notifications()) {
            EXPECT_EQ(n.title, "Quorvane is still running in the system tray");
            out.push_back(n.body);
        }
        return out;
    }
};

TEST(NoticeText, OneOrManyServices) {
    EXPECT_EQ(tray_notice_body(1),
              "1 service is still running. Quit Quorvane from the system tray to stop it.");
    EXPECT_EQ(tray_notice_body(3),
              "3 services are still running. Quit Quorvane from the system tray to stop them.");
    EXPECT_EQ(tray_notice_title(), "Quorvane is still running in the system tray");
}

TEST_F(Notice, NothingRunningMeansNoNoticeAndNoWrite) {
    save(AppConfig{});
    std::string before = revision();
    send_tray_notice(*shell);
    EXPECT_TRUE(shell->notifications().empty());
    // An unchanged revision shows that the flag was not committed, so a close with nothing running
    // does not use up the one notice.
    EXPECT_EQ(revision(), before);
    EXPECT_TRUE(shell->events_named("config-changed").empty());
}

TEST_F(Notice, SaidOnceAfterTheFlagIsCommittedAndPublished) {
    // One configured service runs and one that is no longer configured: the notice counts both,
    // the tray only the configured one.
    run_services({"kept"});
    run_services({"dropped"}, false);
    EXPECT_EQ(tray_counts(saved(), *all_service_statuses(*manager)), (TrayCounts{1, 0}));
    std::string before = revision();

    send_tray_notice(*shell);
    EXPECT_EQ(bodies(), std::vector<std::string>{tray_notice_body(2)});
    EXPECT_TRUE(saved().menu_bar_notice_sent);
    // The revision is decimal text, hence the conversion; exactly one more means a single commit.
    EXPECT_EQ(revision(), std::to_string(std::stoull(before) + 1));
    // Looks in the file itself, since the owner's copy alone would not prove that the flag
    // survives a restart.
    EXPECT_NE(test::read_text(config_file()).find("\"menu_bar_notice_sent\": true"),
              std::string::npos);
    auto changed = shell->events_named("config-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload["origin"], "native");
    EXPECT_EQ(changed[0].payload["revision"], revision());
    EXPECT_TRUE(changed[0].payload["ui_write_id"].is_null());
    EXPECT_TRUE(manager->admission->definitions_settled());

    // Later closes, and a later run that reads the file, give nothing.
    send_tray_notice(*shell);
    // The shell was not cleared after the first call, so 1 means that the second added nothing.
    EXPECT_EQ(shell->notifications().size(), 1u);
    auto reread = read_config_document(test::read_text(config_file()));
    ASSERT_TRUE(reread.ok());
    EXPECT_TRUE(reread->config.menu_bar_notice_sent);
}

TEST_F(Notice, ConcurrentClosesGiveOneCommitAndOneNotice) {
    run_services({"a", "b", "c"});
    std::string before = revision();
    // Declared outside the block so that the lock is released first, even when an ASSERT returns
    // early. Futures from std::async wait for their thread when destroyed, and those threads wait
    // for the lock.
    std::vector<std::future<void>> closes;
    {
        // All four pass the first look at the flag and wait at the definitions lock.
        auto held = manager->definitions_lock.lock();
        ASSERT_TRUE(held.ok());
        for (int i = 0; i < 4; ++i)
            closes.push_back(std::async(std::launch::async, [this] { send_tray_notice(*shell); }));
        // Holds the lock until all four are counted as writers. A close that came later could see
        // the flag already set and would not test the second look under the lock.
        ASSERT_TRUE(test::eventually(
            [&] { return manager->admission->snapshot().configuration_writes == 4; }));
    }
    // Waits for each close and rethrows what it threw, so the checks below see the final state.
    for (auto& c : closes) c.get();
    EXPECT_EQ(bodies(), std::vector<std::string>{tray_notice_body(3)});
    EXPECT_EQ(shell->events_named("config-changed").size(), 1u);
    EXPECT_EQ(revision(), std::to_string(std::stoull(before) + 1));
    // The losers ended with "already-sent", which leaves the definitions settled.
    EXPECT_TRUE(manager->admission->definitions_settled());
}

TEST_F(Notice, AFailedCommitShowsNothingAndLeavesTheDefinitionsUnsettled) {
    run_services({"web"});
    // Another program rewrote config.json since the owner last read it.
    test::write_text(config_file(), test::read_text(config_file()) + " ");
    // The added space leaves the JSON's meaning as it was, so the refusal comes from the file
    // having changed and not from a setting in it.
    send_tray_notice(*shell);
    EXPECT_TRUE(shell->notifications().empty());
    EXPECT_TRUE(shell->events_named("config-changed").empty());
    EXPECT_FALSE(saved().menu_bar_notice_sent);
    EXPECT_FALSE(manager->admission->definitions_settled());
}

TEST_F(Notice, UpdateFinalizationInProgressChangesNothing) {
    run_services({"web"});
    std::string before = revision();
    auto begun =
        manager->admission->begin_finalization(false, [] { return std::vector<UpdateBlocker>{}; });
    // An empty list of blockers means that finalization has begun and now holds off configuration
    // writes.
    ASSERT_TRUE(begun.ok() && begun->empty());
    send_tray_notice(*shell);
    EXPECT_TRUE(shell->notifications().empty());
    EXPECT_EQ(revision(), before);
    EXPECT_FALSE(saved().menu_bar_notice_sent);
    EXPECT_TRUE(manager->admission->definitions_settled());
    // Ends the finalization begun above, so the fixture is not torn down in the middle of it.
    manager->admission->abort_finalization();
}

TEST_F(Notice, AFlagAlreadySetAtStartIsNeverSaidAgain) {
    run_services({"web"});
    AppConfig config = saved();
    config.menu_bar_notice_sent = true;
    save(config);
    // Read after the save, which sets the flag itself, so the comparison covers the notice alone.
    std::string before = revision();
    send_tray_notice(*shell);
    EXPECT_TRUE(shell->notifications().empty());
    EXPECT_EQ(revision(), before);
}

// A configuration whose revision cannot rise any more.
class NoticeAtLastRevision : public Notice {
  protected:
    // googletest constructs the fixture before it calls SetUp, so the file is in place by then;
    // `dir` belongs to the base and already exists here.
    NoticeAtLastRevision() {
        Native native = new_native_section();
        // The largest unsigned 64-bit value, 2^64 - 1: one more would wrap to 0.
        native.revision = "18446744073709551615";
        fs::create_directories(dir / "config");
        test::write_text(dir / "config" / kConfigFileName,
                         render_config_document(AppConfig{}, native).value());
    }
};

TEST_F(NoticeAtLastRevision, TheCapacityRefusalShowsNothing) {
    // Starts the service without `run_services`, which would save the configuration and so need a
    // higher revision. An unsaved service still counts for the notice, so there is something to
    // say and the refusal comes from the commit.
    Service s = saved_service("web", "p", long_sleep());
    ASSERT_TRUE(start_service(shell, manager, s).ok());
    ASSERT_TRUE(wait_status("web", "running"));
    send_tray_notice(*shell);
    EXPECT_TRUE(shell->notifications().empty());
    EXPECT_EQ(revision(), "18446744073709551615");
    EXPECT_FALSE(manager->admission->definitions_settled());
}

}  // namespace
}  // namespace qv::shell
