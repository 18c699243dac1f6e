// The updater's state machine over a scripted plug-in, with the real runtime behind the
// finalization gate: real services and terminals block a finish, and the before-exit step
// really shuts them down.

#include "update/updater.hpp"

#include <gtest/gtest.h>

#include "services/runners.hpp"
#include "services/service_start.hpp"
#include "update_fixture.hpp"
#include "updater_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::fact;
using test::ScriptedPlugin;

class UpdaterTest : public test::UpdaterFixture {
  protected:
    void SetUp() override {
        UpdaterFixture::SetUp();
        plugin = std::make_shared<ScriptedPlugin>();
        use_plugin(plugin);
    }

    void reach_available(const std::string& version = "1.4.0") {
        plugin->add_check(std::optional<UpdateRecord>(test::record_of(version)));
        ASSERT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
        wait_kind("available");
    }
    void reach_ready(ScriptedPlugin::Download d = {}) {
        reach_available();
        plugin->add_download(std::move(d));
        ASSERT_TRUE(install_update(shell, updater));
        wait_kind("ready");
    }

    // A download of the candidate to ready: the ready status.
    std::string ready_after_download() {
        plugin->add_download({});
        EXPECT_TRUE(install_update(shell, updater));
        wait_kind("ready");
        return bodies().back();
    }

    std::shared_ptr<ScriptedPlugin> plugin;
};

// ----- Forms ----------------------------------------------------------------------------------

TEST(UpdateStatusForm, EachKindWritesItsFieldsInOrder) {
    using namespace update_kind;
    struct Case {
        UpdateStatus status;
        const char* json;
    } cases[] = {
        {{0, Idle{}}, R"({"revision":0,"kind":"idle"})"},
        {{1, Checking{CheckOrigin::Startup}},
         R"({"revision":1,"kind":"checking","origin":"startup"})"},
        {{2, UpToDate{}}, R"({"revision":2,"kind":"up-to-date"})"},
        {{3, Available{"1.4.0"}}, R"({"revision":3,"kind":"available","version":"1.4.0"})"},
        {{4, Downloading{"update-1", "1.4.0", std::nullopt}},
         R"({"revision":4,"kind":"downloading","attempt_id":"update-1","version":"1.4.0","percent":null})"},
        {{5, Downloading{"update-1", "1.4.0", 42}},
         R"({"revision":5,"kind":"downloading","attempt_id":"update-1","version":"1.4.0","percent":42})"},
        {{6, Verifying{"update-1", "1.4.0"}},
         R"({"revision":6,"kind":"verifying","attempt_id":"update-1","version":"1.4.0"})"},
        {{7,
          Ready{"update-1", "1.4.0", true, {UpdateBlocker::Services, UpdateBlocker::WindowHidden}}},
         R"({"revision":7,"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":true,"blocked_by":["services","window-hidden"]})"},
        {{8, Ready{"update-2", "1.4.0", false, {}}},
         R"({"revision":8,"kind":"ready","attempt_id":"update-2","version":"1.4.0","manual_only":false,"blocked_by":[]})"},
        {{9, Installing{"update-2", "1.4.0"}},
         R"({"revision":9,"kind":"installing","attempt_id":"update-2","version":"1.4.0"})"},
        {{10, Restarting{"update-2", "1.4.0"}},
         R"({"revision":10,"kind":"restarting","attempt_id":"update-2","version":"1.4.0"})"},
        {{11, Failed{UpdateStage::Check, std::nullopt, std::nullopt, UpdateRetry::Check}},
         R"({"revision":11,"kind":"error","stage":"check","version":null,"attempt_id":null,"retry":"check"})"},
        {{kMaxUpdateRevision,
          Failed{UpdateStage::ConfigSave, "1.4.0", "update-2", UpdateRetry::Finish}},
         R"({"revision":9007199254740991,"kind":"error","stage":"config-save","version":"1.4.0","attempt_id":"update-2","retry":"finish"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_json(to_json(c.status)), c.json);
}

TEST(UpdateStatusForm, PercentIsWholeSaturatingAndCapped) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t received;
        std::optional<uint64_t> length;
        std::optional<uint8_t> percent;
    } cases[] = {
        {1, 1000, 0},
        {5, 1000, 0},
        {10, 1000, 1},
        {999, 1000, 99},
        {1000, 1000, 100},
        {1010, 1000, 100},
        {0, std::nullopt, std::nullopt},
        {7, 0, std::nullopt},
        {kMax, 1, 100},
        // received × 100 saturates before the division, as the arithmetic is specified.
        {kMax / 2, kMax, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_percent(c.received, c.length), c.percent)
            << c.received << " of " << (c.length ? std::to_string(*c.length) : "none");
    }
}

TEST(UpdateStatusForm, TheVersionFactKeepsOnlyPlainShortVersions) {
    const std::string v64(64, '9');
    struct Case {
        std::string version;
        std::string fact;
    } cases[] = {
        {"1.4.0", "1.4.0"},
        {"1.4.0-rc.1+build.7", "1.4.0-rc.1+build.7"},
        {v64, v64},
        {v64 + "9", "unknown"},
        {"1.4.0 beta", "unknown"},
        {"1.4.0_x", "unknown"},
        {"", "unknown"},
        {"1.4.\xc3\xa9", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_version_fact(c.version), c.fact) << c.version;
}

// ----- Check ----------------------------------------------------------------------------------

TEST_F(UpdaterTest, ChecksFindNothingFailOrFindAnUpdateThatStaysPending) {
    EXPECT_EQ(current(), R"({"revision":0,"kind":"idle"})");

    ASSERT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
    wait_kind("up-to-date");
    plugin->add_check(fail("network down"));
    ASSERT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
    wait_kind("error");
    reach_available("1.4.0");
    EXPECT_EQ(
        bodies(),
        (std::vector<std::string>{
            R"({"kind":"checking","origin":"manual"})",
            R"({"kind":"up-to-date"})",
            R"({"kind":"checking","origin":"manual"})",
            R"({"kind":"error","stage":"check","version":null,"attempt_id":null,"retry":"check"})",
            R"({"kind":"checking","origin":"manual"})",
            R"({"kind":"available","version":"1.4.0"})",
        }));
    EXPECT_EQ(statuses().front()["revision"], 1);

    // A held candidate refuses every later check, from the user or from the start-up.
    size_t before = statuses().size();
    auto refused = begin_update_check(shell, updater, CheckOrigin::Manual);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kUpdatePendingText);
    run_startup_update_check(shell);
    EXPECT_EQ(statuses().size(), before);

    auto events = updater_events();
    EXPECT_EQ(closings(events),
              (std::vector<std::string>{"check:succeeded", "check:failed", "check:succeeded",
                                        "check:cancelled", "check:cancelled"}));
    bool versioned = false;
    for (const auto& e : events) versioned |= test::fact(e, "version") == "1.4.0";
    EXPECT_TRUE(versioned);
}

TEST_F(UpdaterTest, AFailedStartupCheckLeavesNoTrace) {
    plugin->add_check(fail("no network"));
    run_startup_update_check(shell);
    wait_kind("idle");
    EXPECT_EQ(bodies(), (std::vector<std::string>{R"({"kind":"checking","origin":"startup"})",
                                                  R"({"kind":"idle"})"}));
    // The next check may begin at once.
    EXPECT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
    wait_kind("up-to-date");
}

TEST_F(UpdaterTest, ACheckIsRefusedWhileACheckOrADownloadRuns) {
    auto checking = std::make_shared<test::Latch>();
    plugin->hold_next_check(checking);
    plugin->add_check(std::optional<UpdateRecord>(test::record_of("1.4.0")));
    ASSERT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
    EXPECT_EQ(begin_update_check(shell, updater, CheckOrigin::Manual).error(), kUpdatePendingText);
    checking->open();
    wait_kind("available");

    auto downloading = std::make_shared<test::Latch>();
    plugin->add_download({{}, std::nullopt, true, true, downloading});
    ASSERT_TRUE(install_update(shell, updater));
    EXPECT_EQ(begin_update_check(shell, updater, CheckOrigin::Manual).error(), kUpdatePendingText);
    downloading->open();
    wait_kind("ready");
    EXPECT_EQ(bodies().front(), R"({"kind":"checking","origin":"manual"})");
    EXPECT_EQ(bodies()[1], R"({"kind":"available","version":"1.4.0"})");
}

TEST_F(UpdaterTest, ALongVersionIsShownInFullAndRecordedAsUnknown) {
    const std::string version = "1.4.0-" + std::string(64, 'a');
    reach_available(version);
    EXPECT_EQ(statuses().back()["version"], version);
    plugin->add_download({});
    ASSERT_TRUE(install_update(shell, updater));
    EXPECT_EQ(wait_kind("ready")["version"], version);
    for (const auto& e : updater_events()) {
        if (e.facts.count("version")) {
            EXPECT_EQ(test::fact(e, "version"), "unknown");
        }
    }
}

TEST_F(UpdaterTest, TheRevisionStopsAtTheLargestExactNumber) {
    {
        auto lock = updater->state.lock();
        ASSERT_TRUE(lock);
        (*lock)->revision = kMaxUpdateRevision - 1;
    }
    ASSERT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
    wait_kind("up-to-date");
    for (const auto& s : statuses()) EXPECT_EQ(s["revision"].get<uint64_t>(), kMaxUpdateRevision);
    EXPECT_EQ(current(), R"({"revision":9007199254740991,"kind":"up-to-date"})");
}

// ----- Download -------------------------------------------------------------------------------

struct ProgressCase {
    const char* what;
    std::vector<uint64_t> chunks;
    std::optional<uint64_t> length;
    std::vector<OrderedJson> percents;  // of the downloading statuses, in order
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.what;
}

class DownloadProgressTest : public UpdaterTest,
                             public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(DownloadProgressTest, OnlyAChangedPercentIsPublished) {
    const auto& c = GetParam();
    reach_ready({c.chunks, c.length, true, true, nullptr});
    std::vector<OrderedJson> percents;
    std::vector<std::string> kinds;
    for (const auto& s : statuses()) {
        kinds.push_back(s["kind"]);
        if (s["kind"] == "downloading") {
            EXPECT_EQ(s["attempt_id"], "update-1");
            percents.push_back(s["percent"]);
        }
    }
    EXPECT_EQ(percents, c.percents);
    EXPECT_EQ(kinds.back(), "ready");
    EXPECT_EQ(kinds[kinds.size() - 2], "verifying");
    EXPECT_EQ(
        bodies().back(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":false,"blocked_by":[]})");
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, DownloadProgressTest,
    ::testing::Values(ProgressCase{"1_9_990_of_1000", {1, 9, 990, 10}, 1000, {nullptr, 0, 1, 100}},
                      ProgressCase{"5_of_1000", {5, 995}, 1000, {nullptr, 0, 100}},
                      ProgressCase{"no_length", {1, 9, 990}, std::nullopt, {nullptr}},
                      ProgressCase{"zero_length", {1, 9}, 0, {nullptr}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(UpdaterTest, AFailedDownloadIsRetriedAsANewAttempt) {
    reach_available();
    plugin->add_download({{10}, 100, /*arrives=*/false, true, nullptr});
    ASSERT_TRUE(install_update(shell, updater));
    wait_kind("error");
    EXPECT_EQ(
        bodies().back(),
        R"({"kind":"error","stage":"download","version":"1.4.0","attempt_id":"update-1","retry":"download"})");

    // Retry: the next attempt id; a signature that does not match fails at "verify".
    plugin->add_download({{10}, 100, true, /*verifies=*/false, nullptr});
    size_t from = statuses().size();
    ASSERT_TRUE(install_update(shell, updater));
    EXPECT_EQ(bodies(from).front(),
              R"({"kind":"downloading","attempt_id":"update-2","version":"1.4.0","percent":null})");
    ASSERT_TRUE(shell->wait_for_match(
        "update-state", [](const OrderedJson& p) { return p.value("stage", "") == "verify"; },
        5000));
    EXPECT_EQ(
        bodies(from),
        (std::vector<std::string>{
            R"({"kind":"downloading","attempt_id":"update-2","version":"1.4.0","percent":null})",
            R"({"kind":"downloading","attempt_id":"update-2","version":"1.4.0","percent":10})",
            R"({"kind":"verifying","attempt_id":"update-2","version":"1.4.0"})",
            R"({"kind":"error","stage":"verify","version":"1.4.0","attempt_id":"update-2","retry":"download"})",
        }));
    // Nothing verified is held: a finish of that attempt is refused.
    EXPECT_EQ(finish_update(shell, updater, "update-2", FinishMode::Manual, std::nullopt).error(),
              kAttemptNotReadyText);

    plugin->add_download({});
    ASSERT_TRUE(install_update(shell, updater));
    EXPECT_EQ(wait_kind("ready")["attempt_id"], "update-3");

    std::vector<std::string> expected = {
        "check:succeeded",  "download:failed",  "verify:failed",     "download:failed",
        "finish:cancelled", "verify:succeeded", "download:succeeded"};
    EXPECT_EQ(closings(updater_events()), expected);
}

TEST_F(UpdaterTest, ADownloadStartsOnlyFromAnOfferOrAFailedDownload) {
    auto refused = [&] {
        auto s = install_update(shell, updater);
        return s ? std::string("began") : s.error();
    };
    EXPECT_EQ(refused(), kDownloadUnavailableText);  // idle
    ASSERT_TRUE(begin_update_check(shell, updater, CheckOrigin::Manual));
    wait_kind("up-to-date");
    EXPECT_EQ(refused(), kDownloadUnavailableText);

    auto hold = std::make_shared<test::Latch>();
    reach_available();
    plugin->add_download({{}, std::nullopt, true, true, hold});
    EXPECT_EQ(refused(), "began");
    EXPECT_EQ(refused(), kDownloadUnavailableText);  // downloading
    hold->open();
    wait_kind("ready");
    EXPECT_EQ(refused(), kDownloadUnavailableText);  // ready

    // An offer without a candidate cannot be downloaded (the operation records a failure).
    {
        auto lock = updater->state.lock();
        (*lock)->status = update_kind::Available{"1.4.0"};
        (*lock)->candidate.reset();
    }
    drain_events();
    EXPECT_EQ(refused(), kNoCandidateText);
    EXPECT_EQ(closings(updater_events()), std::vector<std::string>{"download:failed:unknown"});
}

// ----- Window hidden --------------------------------------------------------------------------

TEST_F(UpdaterTest, AHiddenWindowHoldsTheAttemptForAnExplicitClick) {
    // Nothing happens outside downloading, verifying and ready.
    note_window_hidden(*shell, *updater);
    reach_available();
    note_window_hidden(*shell, *updater);
    EXPECT_EQ(statuses().size(), 2u);

    auto hold = std::make_shared<test::Latch>();
    plugin->add_download({{}, std::nullopt, true, true, hold});
    ASSERT_TRUE(install_update(shell, updater));
    note_window_hidden(*shell, *updater);  // while downloading: no event
    EXPECT_EQ(statuses().size(), 3u);
    hold->open();
    wait_kind("ready");
    EXPECT_EQ(
        bodies().back(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":true,"blocked_by":["window-hidden"]})");
    EXPECT_EQ(
        finish_update(shell, updater, "update-1", FinishMode::Automatic, std::nullopt).error(),
        kExplicitClickText);
}

TEST_F(UpdaterTest, HidingAReadyUpdateReplacesItsBlockers) {
    reach_ready();
    ASSERT_TRUE(
        finish_update(shell, updater, "update-1", FinishMode::Defer, UpdateBlocker::Editing));
    note_window_hidden(*shell, *updater);
    auto b = bodies();
    EXPECT_EQ(
        b[b.size() - 2],
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":true,"blocked_by":["editing"]})");
    EXPECT_EQ(
        b.back(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":true,"blocked_by":["window-hidden"]})");
}

// ----- Finish ---------------------------------------------------------------------------------

TEST_F(UpdaterTest, ADeferralRecordsItsReasonOrRefusesARuntimeOne) {
    reach_ready();
    struct Case {
        std::optional<UpdateBlocker> reason;
        const char* outcome;  // the blocked_by text, or the refusal
    } cases[] = {
        {std::nullopt, R"(["state-unavailable"])"},
        {UpdateBlocker::Editing, R"(["editing"])"},
        {UpdateBlocker::ConfigSave, R"(["config-save"])"},
        {UpdateBlocker::WindowHidden, R"(["window-hidden"])"},
        {UpdateBlocker::StateUnavailable, R"(["state-unavailable"])"},
        {UpdateBlocker::Services, kInvalidDeferralText},
        {UpdateBlocker::Actions, kInvalidDeferralText},
        {UpdateBlocker::Terminals, kInvalidDeferralText},
        {UpdateBlocker::ProjectOperations, kInvalidDeferralText},
    };
    for (const auto& c : cases) {
        size_t before = statuses().size();
        auto s = finish_update(shell, updater, "update-1", FinishMode::Defer, c.reason);
        if (s) {
            ASSERT_EQ(statuses().size(), before + 1);
            EXPECT_EQ(statuses().back()["manual_only"], true);
            EXPECT_EQ(dump_json(statuses().back()["blocked_by"]), c.outcome);
        } else {
            EXPECT_EQ(s.error(), c.outcome);
            EXPECT_EQ(statuses().size(), before);
        }
    }
    EXPECT_EQ(
        finish_update(shell, updater, "update-1", FinishMode::Automatic, std::nullopt).error(),
        kExplicitClickText);
}

TEST_F(UpdaterTest, OnlyTheCurrentReadyAttemptCanBeFinished) {
    auto refusal = [&](const std::string& id, FinishMode mode = FinishMode::Manual) {
        auto s = finish_update(shell, updater, id, mode, std::nullopt);
        return s ? std::string("finished") : s.error();
    };
    auto restart = [&] {
        auto s = restart_for_update(shell, updater);
        return s ? std::string("finished") : s.error();
    };
    EXPECT_EQ(restart(), kAttemptNotReadyText);  // before any attempt
    EXPECT_EQ(refusal("update-0"), kAttemptNotReadyText);
    reach_available();
    EXPECT_EQ(restart(), kAttemptNotReadyText);

    auto hold = std::make_shared<test::Latch>();
    plugin->add_download({{}, std::nullopt, true, true, hold});
    ASSERT_TRUE(install_update(shell, updater));
    EXPECT_EQ(restart(), kAttemptNotReadyText);  // downloading
    hold->open();
    wait_kind("ready");
    EXPECT_EQ(refusal("update-2"), kAttemptNotReadyText);
    EXPECT_EQ(refusal("update-0"), kAttemptNotReadyText);

    // The gate already finalizing refuses with its own text (the operation records a failure).
    ASSERT_TRUE(begin_update_finalization(*manager, false, *shell));
    drain_events();
    EXPECT_EQ(refusal("update-1"), kFinalizingText);
    EXPECT_EQ(closings(updater_events()), std::vector<std::string>{"finish:failed:unknown"});
    abort_update_finalization(*manager);

    // An install that needs no exit leaves the attempt restarting: nothing to finish any more.
    plugin->add_install({}, false);
    EXPECT_EQ(restart(), "finished");
    wait_kind("restarting");
    EXPECT_EQ(refusal("update-1"), kAttemptNotReadyText);
}

TEST_F(UpdaterTest, RunningWorkHoldsAnAutomaticFinishButNotAManualOne) {
    bool quitting_at_cleanup = false;
    updater->set_shell_cleanup([&] { quitting_at_cleanup = manager->quitting(); });
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    ASSERT_TRUE(wait_status("web", "running"));
    // "running" comes with the spawn; the processes take the marker's name a moment later.
    ASSERT_TRUE(test::eventually([&] { return !test::live_pids_with(marker()).empty(); }));
    reach_ready();

    ASSERT_TRUE(finish_update(shell, updater, "update-1", FinishMode::Automatic, std::nullopt));
    EXPECT_EQ(
        bodies().back(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":true,"blocked_by":["services"]})");
    EXPECT_FALSE(manager->admission->snapshot().finalizing);
    EXPECT_EQ(
        finish_update(shell, updater, "update-1", FinishMode::Automatic, std::nullopt).error(),
        kExplicitClickText);

    // A manual finish goes ahead; the before-exit step ends the service; the install fails.
    plugin->add_install(fail("disk full"));
    size_t from = statuses().size();
    ASSERT_TRUE(finish_update(shell, updater, "update-1", FinishMode::Manual, std::nullopt));
    wait_kind("error");
    EXPECT_EQ(
        bodies(from),
        (std::vector<std::string>{
            R"({"kind":"installing","attempt_id":"update-1","version":"1.4.0"})",
            R"({"kind":"restarting","attempt_id":"update-1","version":"1.4.0"})",
            R"({"kind":"error","stage":"install","version":"1.4.0","attempt_id":"update-1","retry":"finish"})",
        }));
    EXPECT_TRUE(quitting_at_cleanup);
    EXPECT_TRUE(test::eventually([&] { return test::live_pids_with(marker()).empty(); }));

    // The failure reopened everything: the gate admits, quitting is cleared, a service starts.
    EXPECT_FALSE(manager->quitting());
    EXPECT_FALSE(manager->admission->snapshot().finalizing);
    ASSERT_TRUE(start_service(shell, manager, service("api", long_sleep())));
    ASSERT_TRUE(wait_status("api", "running"));

    // The same bytes install again without a download, by an explicit action only.
    EXPECT_EQ(
        finish_update(shell, updater, "update-1", FinishMode::Automatic, std::nullopt).error(),
        kExplicitClickText);
    plugin->add_install(fail("disk still full"), false);
    ASSERT_TRUE(restart_for_update(shell, updater));
    wait_count("error", 2);
    EXPECT_EQ(plugin->installed_bytes(),
              (std::vector<std::string>{"release 1.4.0", "release 1.4.0"}));

    EXPECT_EQ(closings(updater_events()),
              (std::vector<std::string>{"check:succeeded", "verify:succeeded", "download:succeeded",
                                        "finish:cancelled", "finish:cancelled", "finish:succeeded",
                                        "install:failed", "finish:cancelled", "finish:succeeded",
                                        "install:failed"}));
}

TEST_F(UpdaterTest, AHiddenWindowAndATerminalBlockAnAutomaticFinish) {
    shell->set_main_window(WindowState{true, false, false, false});
    ASSERT_TRUE(start_runner(manager, dir.path() / "run", "runner:1", dir.path().string(),
                             std::nullopt, 1));
    reach_ready();
    ASSERT_TRUE(finish_update(shell, updater, "update-1", FinishMode::Automatic, std::nullopt));
    EXPECT_EQ(
        bodies().back(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":true,"blocked_by":["terminals","window-hidden"]})");
    stop_runner(*manager, "runner:1");
}

TEST_F(UpdaterTest, AConfigurationWriteInFlightHoldsEvenAManualFinish) {
    reach_ready();
    {
        auto write = admit(manager->admission, AdmissionKind::ConfigurationWrite);
        ASSERT_TRUE(write);
        ASSERT_TRUE(finish_update(shell, updater, "update-1", FinishMode::Manual, std::nullopt));
        EXPECT_EQ(
            bodies().back(),
            R"({"kind":"error","stage":"config-save","version":"1.4.0","attempt_id":"update-1","retry":"finish"})");
        EXPECT_FALSE(manager->admission->snapshot().finalizing);
    }
    plugin->add_install(fail("scripted"), false);
    size_t from = statuses().size();
    ASSERT_TRUE(finish_update(shell, updater, "update-1", FinishMode::Manual, std::nullopt));
    wait_count("error", 2);
    EXPECT_EQ(
        bodies(from),
        (std::vector<std::string>{
            R"({"kind":"installing","attempt_id":"update-1","version":"1.4.0"})",
            R"({"kind":"restarting","attempt_id":"update-1","version":"1.4.0"})",
            R"({"kind":"error","stage":"install","version":"1.4.0","attempt_id":"update-1","retry":"finish"})",
        }));
}

// ----- A put-back ------------------------------------------------------------------------------

// The release a watch put back publishes the failed install at its start; a start-up check that
// finds the same version leaves it shown, and that version, downloaded again, waits for a click.
TEST_F(UpdaterTest, APutBackIsShownAndItsVersionIsNeverFinishedAutomatically) {
    note_put_back(*shell, *updater, "1.4.0", "page-failed");
    const std::string shown =
        R"({"kind":"error","stage":"install","version":"1.4.0","attempt_id":null,"retry":"download"})";
    EXPECT_EQ(bodies(), std::vector<std::string>{shown});
    auto events = updater_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(closings(events), std::vector<std::string>{"install:failed:invalid"});
    EXPECT_EQ(fact(events.back(), "reason"), "page-failed");
    EXPECT_EQ(fact(events.back(), "version"), "1.4.0");

    plugin->add_check(std::optional<UpdateRecord>(test::record_of("1.4.0")));
    run_startup_update_check(shell);
    EXPECT_TRUE(test::eventually(
        [&] { return closings(updater_events()) == std::vector<std::string>{"check:succeeded"}; }));
    EXPECT_EQ(bodies(), std::vector<std::string>{shown});

    // "Retry update": the download; the ready update holds for an explicit click.
    EXPECT_EQ(
        ready_after_download(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":true,"blocked_by":[]})");
    EXPECT_EQ(
        finish_update(shell, updater, "update-1", FinishMode::Automatic, std::nullopt).error(),
        kExplicitClickText);
    plugin->add_install(fail("scripted"), false);
    ASSERT_TRUE(finish_update(shell, updater, "update-1", FinishMode::Manual, std::nullopt));
    wait_kind("restarting");
}

// A newer release than the one put back is offered as any other.
TEST_F(UpdaterTest, APutBackGivesWayToANewerRelease) {
    note_put_back(*shell, *updater, "1.4.0", "start-limit");
    EXPECT_EQ(closings(updater_events()), std::vector<std::string>{"install:failed:timeout"});
    plugin->add_check(std::optional<UpdateRecord>(test::record_of("1.4.1")));
    run_startup_update_check(shell);
    wait_kind("available");
    EXPECT_EQ(
        ready_after_download(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.1","manual_only":false,"blocked_by":[]})");
}

// After a restart the version a watch put back still waits for a click; a newer one does not.
TEST_F(UpdaterTest, APutBackVersionStaysManualOnlyAfterARestart) {
    note_put_back(*shell, *updater, "1.4.0", "start-limit");
    struct Case {
        const char* version;
        bool manual_only;
    } cases[] = {{"1.4.0", true}, {"1.4.1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // The next start: a new runtime and updater over the same folders, told nothing by a
        // watch.
        manager->shutdown();
        make_manager();
        plugin = std::make_shared<ScriptedPlugin>();
        use_plugin(plugin);
        recall_refused_update(*shell, *updater);
        reach_available(c.version);
        EXPECT_EQ(ready_after_download(),
                  std::string(R"({"kind":"ready","attempt_id":"update-1","version":")") +
                      c.version + R"(","manual_only":)" + (c.manual_only ? "true" : "false") +
                      R"(,"blocked_by":[]})");
        plugin->add_install(fail("scripted"), false);
        auto automatic =
            finish_update(shell, updater, "update-1", FinishMode::Automatic, std::nullopt);
        if (c.manual_only) {
            EXPECT_EQ(automatic ? std::string("finished") : automatic.error(), kExplicitClickText);
        } else {
            EXPECT_TRUE(automatic);
            wait_kind("restarting");
        }
    }
}

// Why an install was refused reaches the error stream in words and the diagnostics as words of
// the registry.
TEST_F(UpdaterTest, ARefusedInstallSaysWhyOnTheErrorStreamAndInItsFacts) {
    reach_ready();
    drain_events();
    plugin->add_install(fail_with(InstallFailure("/opt/q/quorvane-mcp --version: exit code 3",
                                                 "invalid", "bridge-version")),
                        false);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(finish_update(shell, updater, "update-1", FinishMode::Manual, std::nullopt));
    wait_kind("error");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("quorvane: the update to 1.4.0 was not installed: /opt/q/quorvane-mcp "
                        "--version: exit code 3\n"),
              std::string::npos)
        << said;
    auto events = updater_events();
    ASSERT_FALSE(events.empty());
    const Event& install = events.back();
    EXPECT_EQ(fact(install, "stage"), "install");
    EXPECT_EQ(fact(install, "category"), "invalid");
    EXPECT_EQ(fact(install, "reason"), "bridge-version");
}

}  // namespace
}  // namespace qv
