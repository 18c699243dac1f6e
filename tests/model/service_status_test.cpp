#include "model/service_status.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ServiceStatus, DisplayedStatusWhileReadinessWaits) {
    ReadinessState waiting{"waiting", "http://localhost:3000", false, 0, "pending", std::nullopt};
    ReadinessState ready = waiting;
    ready.kind = "ready";
    struct Case {
        ProcessStatus process;
        std::optional<ReadinessState> readiness;
        ProcessStatus shown;
    };
    const std::vector<Case> cases = {
        {ProcessStatus::Running, waiting, ProcessStatus::Starting},
        {ProcessStatus::Adopted, waiting, ProcessStatus::Starting},
        {ProcessStatus::Starting, waiting, ProcessStatus::Starting},
        {ProcessStatus::Crashed, waiting, ProcessStatus::Crashed},
        {ProcessStatus::Running, ready, ProcessStatus::Running},
        {ProcessStatus::Running, std::nullopt, ProcessStatus::Running},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayed_status(c.process, c.readiness), c.shown)
            << process_status_name(c.process);
    }
}

TEST(ServiceStatus, JsonKeysInDeclarationOrder) {
    ServiceStatus s;
    s.service_id = "web";
    s.generation = 7;
    s.revision = 12;
    s.process_status = ProcessStatus::Crashed;
    s.status = ProcessStatus::Crashed;
    s.exit_code = -1;
    s.failure = ServiceFailure{FailureKind::Exit, std::nullopt};
    EXPECT_EQ(dump_json(to_json(s)),
              R"({"service_id":"web","generation":7,"revision":12,"process_status":"crashed",)"
              R"("config_matches":false,"status":"crashed","exit_code":-1,"readiness":null,)"
              R"("failure":{"kind":"exit","message":null},"conflict":null,"recovery":null})");

    ServiceStatus full;
    full.service_id = "api";
    full.process_status = ProcessStatus::Running;
    full.status = ProcessStatus::Starting;
    full.config_matches = true;
    full.readiness =
        ReadinessState{"waiting", "http://localhost:3000/", true, 31000, "http-status", 301};
    PortHolder holder;
    holder.name = "node";
    holder.identity = "42:0:99";
    holder.cwd = "/srv/app";
    holder.pid = 42;
    holder.pgid = 42;
    full.conflict =
        PortConflict{{holder}, 9, 3000, true, ConflictMatch::Exact, ConflictAction::Adopt};
    full.recovery = RecoveryState{"r1-1", RecoveryAction::Retry, RecoveryPhase::Error,
                                  std::string("start-failed")};
    EXPECT_EQ(dump_json(to_json(full)),
              R"({"service_id":"api","generation":0,"revision":0,"process_status":"running",)"
              R"("config_matches":true,"status":"starting","exit_code":null,)"
              R"("readiness":{"kind":"waiting","url":"http://localhost:3000/","slow":true,)"
              R"("elapsed_ms":31000,"last_result":"http-status","http_status":301},"failure":null,)"
              R"("conflict":{"port":3000,"holders":[{"identity":"42:0:99","pid":42,"pgid":42,)"
              R"("name":"node","cwd":"/srv/app","container":null,"workdir":null,"kind":"native"}],)"
              R"("match_kind":"exact","default_action":"adopt","issue_revision":9,)"
              R"("config_matches":true},"recovery":{"operation_id":"r1-1","action":"retry",)"
              R"("phase":"error","error":"start-failed"}})");
}

TEST(ServiceStatus, IdleViewOfAnUnknownService) {
    EXPECT_EQ(dump_json(to_json(idle_service_status("x"))),
              R"({"service_id":"x","generation":0,"revision":0,"process_status":"idle",)"
              R"("config_matches":true,"status":"idle","exit_code":null,"readiness":null,)"
              R"("failure":null,"conflict":null,"recovery":null})");
    EXPECT_EQ(dump_json(OrderedJson::array({to_json(ProcessStatus::Adopted)})), R"(["adopted"])");
}

TEST(ServiceStatus, TruncateCharsNeverCutsACharacter) {
    EXPECT_EQ(truncate_chars(std::string(600, 'a'), 512), std::string(512, 'a'));
    EXPECT_EQ(truncate_chars("short", 512), "short");
    EXPECT_EQ(truncate_chars("", 3), "");
    // "é" is two bytes, "€" three, "😀" four: 512 characters, not 512 bytes.
    for (std::string ch : {"é", "€", "😀"}) {
        std::string text;
        for (int i = 0; i < 600; ++i) text += ch;
        std::string cut = truncate_chars(text, 512);
        EXPECT_EQ(cut.size(), 512 * ch.size()) << ch;
        EXPECT_EQ(cut, text.substr(0, 512 * ch.size()));
    }
    EXPECT_EQ(truncate_chars("ab€cd", 3), "ab€");
}

}  // namespace
}  // namespace qv
