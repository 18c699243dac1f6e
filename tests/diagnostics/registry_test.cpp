#include "diagnostics/registry.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

namespace qv {
namespace {

Event service_op() {
    return new_event(EventName::ServiceOperation, service_scopes("p1", "s1"), Severity::Info,
                     Outcome::Requested)
        .with_fact("kind", "start")
        .with_fact("ownership", "owned");
}

Event app_event(EventName kind) {
    return new_event(kind, {app_scope()}, Severity::Info, Outcome::Observed);
}

Scope scope(ScopeKind kind, std::string id) {
    return Scope{kind, std::move(id)};
}

struct Case {
    const char* name;
    std::function<Event()> make;
    bool valid;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string param_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class ValidateEvent : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateEvent, MatchesTheRegistry) {
    const Case& c = GetParam();
    EXPECT_EQ(validate_event(c.make()), c.valid) << c.name;
}

Event with_fact(Event e, const char* name, Json value) {
    return std::move(e).with_fact(name, std::move(value));
}

Event updater(Json version) {
    return with_fact(with_fact(app_event(EventName::UpdaterOperation), "stage", "check"), "version",
                     std::move(version));
}

Event port_conflict(Json port) {
    return with_fact(with_fact(new_event(EventName::PortConflict, service_scopes("p", "s"),
                                         Severity::Warn, Outcome::Observed),
                               "result", "detected"),
                     "port", std::move(port));
}

Event frontend_error(Json frames) {
    return with_fact(with_fact(app_event(EventName::FrontendError), "category", "render"), "frames",
                     std::move(frames));
}

Event process_state(Json generation) {
    return new_event(EventName::ProcessState, service_scopes("p", "s"), Severity::Info,
                     Outcome::Observed)
        .with_fact("state", "running")
        .with_fact("ownership", "owned")
        .with_fact("generation", std::move(generation));
}

Event config_op(std::vector<Scope> scopes, Json schema = 0) {
    return new_event(EventName::ConfigOperation, std::move(scopes), Severity::Info,
                     Outcome::Observed)
        .with_fact("kind", "load")
        .with_fact("schema", std::move(schema));
}

Json frames_of(size_t n, const char* label = "app_root") {
    return Json(std::vector<std::string>(n, label));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateEvent,
    ::testing::Values(
        Case{"plain service operation", [] { return service_op(); }, true},
        Case{"every app kind with no fact", [] { return app_event(EventName::ShutdownCompleted); },
             true},
        Case{"no scope",
             [] {
                 auto e = service_op();
                 e.scope.clear();
                 return e;
             },
             false},
        Case{"four scopes",
             [] {
                 auto e = service_op();
                 e.scope.push_back(scope(ScopeKind::Service, "s2"));
                 e.scope.push_back(scope(ScopeKind::Project, "p2"));
                 return e;
             },
             true},
        Case{"five scopes",
             [] {
                 auto e = service_op();
                 for (int i = 0; i < 3; ++i) e.scope.push_back(scope(ScopeKind::Service, "s"));
                 return e;
             },
             false},
        Case{"nine facts (fails before any lookup)",
             [] {
                 auto e = service_op();
                 for (int i = 0; i < 7; ++i) e.set_fact("x" + std::to_string(i), 1);
                 return e;
             },
             false},
        Case{"scope id of 128 bytes",
             [] {
                 auto e = service_op();
                 e.scope[1].id = std::string(128, 'a');
                 return e;
             },
             true},
        Case{"scope id of 129 bytes",
             [] {
                 auto e = service_op();
                 e.scope[1].id = std::string(129, 'a');
                 return e;
             },
             false},
        Case{"scope id with a blank",
             [] {
                 auto e = service_op();
                 e.scope[1].id = "a b";
                 return e;
             },
             false},
        Case{"scope id with a slash",
             [] {
                 auto e = service_op();
                 e.scope[1].id = "a/b";
                 return e;
             },
             false},
        Case{"scope id with an accented letter",
             [] {
                 auto e = service_op();
                 e.scope[1].id = "caf\xc3\xa9";
                 return e;
             },
             false},
        Case{"scope id with colons, stops, hyphens, underscores",
             [] {
                 auto e = service_op();
                 e.scope[1].id = "a:b.c-d_e";
                 return e;
             },
             true},
        Case{"empty scope id",
             [] {
                 auto e = service_op();
                 e.scope[1].id = "";
                 return e;
             },
             false},
        Case{"app scope with a capital",
             [] {
                 auto e = app_event(EventName::SessionStarted);
                 e.scope[0].id = "App";
                 return e;
             },
             false},
        Case{"app scope with an extra character",
             [] {
                 auto e = app_event(EventName::SessionStarted);
                 e.scope[0].id = "app1";
                 return e;
             },
             false},
        Case{"present but empty run", [] { return service_op().with_run(""); }, false},
        Case{
            "system-made run and operation ids",
            [] {
                return service_op().with_run("r1700000000000-3").with_operation("r1700000000000-4");
            },
            true},
        Case{"present but empty operation", [] { return service_op().with_operation(""); }, false},
        Case{"operation id with a blank", [] { return service_op().with_operation("r 1"); }, false},
        Case{"service scopes in the order project, service", [] { return service_op(); }, true},
        Case{"service operation with a project scope only",
             [] {
                 auto e = service_op();
                 e.scope = {scope(ScopeKind::Project, "p")};
                 return e;
             },
             false},
        Case{"service operation with service and terminal scopes",
             [] {
                 auto e = service_op();
                 e.scope = {scope(ScopeKind::Service, "s"), scope(ScopeKind::Terminal, "t")};
                 return e;
             },
             false},
        Case{"config operation with a project scope only",
             [] { return config_op({scope(ScopeKind::Project, "p")}); }, true},
        Case{"config operation with a service scope only",
             [] { return config_op({scope(ScopeKind::Service, "s")}); }, false},
        Case{"service operation without ownership",
             [] {
                 auto e = service_op();
                 e.facts.erase("ownership");
                 return e;
             },
             false},
        Case{"service operation with an undeclared port fact",
             [] { return service_op().with_fact("port", 80); }, false},
        Case{"enumeration value is case-sensitive",
             [] { return service_op().with_fact("kind", "Start"); }, false},
        Case{"port 0", [] { return port_conflict(0); }, false},
        Case{"port 1", [] { return port_conflict(1); }, true},
        Case{"port 65535", [] { return port_conflict(65535); }, true},
        Case{"port 65536", [] { return port_conflict(65536); }, false},
        Case{"port as a string", [] { return port_conflict("80"); }, false},
        Case{"i32 minimum", [] { return service_op().with_fact("exit_code", INT32_MIN); }, true},
        Case{"i32 maximum", [] { return service_op().with_fact("exit_code", INT32_MAX); }, true},
        Case{"i32 beyond", [] { return service_op().with_fact("exit_code", 2147483648LL); }, false},
        Case{"i32 written as 3.0", [] { return service_op().with_fact("exit_code", 3.0); }, false},
        Case{"u32 maximum", [] { return config_op({app_scope()}, 4294967295ULL); }, true},
        Case{"u32 beyond", [] { return config_op({app_scope()}, 4294967296ULL); }, false},
        Case{"u64 of -1", [] { return process_state(-1); }, false},
        Case{"u64 maximum", [] { return process_state(UINT64_MAX); }, true},
        Case{"version 0.1.8", [] { return updater("0.1.8"); }, true},
        Case{"version 1.2.3-beta+4", [] { return updater("1.2.3-beta+4"); }, true},
        Case{"empty version", [] { return updater(""); }, false},
        Case{"version with a blank", [] { return updater("1.2 3"); }, false},
        Case{"version with an underscore", [] { return updater("1_2"); }, false},
        Case{"version of 64 characters", [] { return updater(std::string(64, '1')); }, true},
        Case{"version of 65 characters", [] { return updater(std::string(65, '1')); }, false},
        Case{"empty frames", [] { return frontend_error(Json::array()); }, true},
        Case{"frames with a repeat", [] { return frontend_error(frames_of(2)); }, true},
        Case{"both frame labels",
             [] {
                 return frontend_error({"app_root", "ipc_boundary"});
             },
             true},
        Case{"unknown frame label",
             [] {
                 return frontend_error({"app_root", "other"});
             },
             false},
        Case{"16 frames", [] { return frontend_error(frames_of(16, "ipc_boundary")); }, true},
        Case{"17 frames", [] { return frontend_error(frames_of(17)); }, false},
        Case{"frames as a string", [] { return frontend_error("app_root"); }, false},
        Case{"platform windows",
             [] { return app_event(EventName::SessionStarted).with_fact("platform", "windows"); },
             true},
        Case{"platform macos",
             [] { return app_event(EventName::SessionStarted).with_fact("platform", "macos"); },
             true},
        Case{"platform with a capital",
             [] { return app_event(EventName::SessionStarted).with_fact("platform", "Windows"); },
             false},
        Case{"v is 2",
             [] {
                 auto e = service_op();
                 e.v = 2;
                 return e;
             },
             false},
        Case{"mcp operation of any severity",
             [] {
                 auto e = app_event(EventName::McpOperation).with_fact("category", "pair");
                 e.severity = Severity::Error;
                 return e;
             },
             true},
        Case{"action operation needs an action scope",
             [] {
                 return new_event(EventName::ActionOperation,
                                  {scope(ScopeKind::Action, "a"), scope(ScopeKind::Project, "p")},
                                  Severity::Info, Outcome::Requested)
                     .with_fact("kind", "run")
                     .with_fact("ownership", "owned");
             },
             true},
        Case{"terminal event with repeated scope kinds",
             [] {
                 return new_event(
                            EventName::TerminalLifecycle,
                            {scope(ScopeKind::Terminal, "t"), scope(ScopeKind::Terminal, "u")},
                            Severity::Info, Outcome::Observed)
                     .with_fact("state", "created")
                     .with_fact("generation", 1);
             },
             true}),
    param_name);

TEST(Registry, DocumentListsTheSeventeenKindsInOrder) {
    const Json& doc = diagnostic_registry();
    EXPECT_EQ(&doc, &diagnostic_registry());
    EXPECT_EQ(doc.at("v"), 1);
    EXPECT_EQ(doc.at("frames"), Json({"app_root", "ipc_boundary"}));
    ASSERT_EQ(doc.at("events").size(), 17u);
    // The text lists the entries in kind order, except "frontend.error" before "mcp.operation".
    std::string_view text = diagnostic_registry_text();
    size_t last = 0;
    for (size_t i = 0; i < kEventNameCount; ++i) {
        size_t k = i == 14 ? 15 : i == 15 ? 14 : i;
        auto name = to_text(static_cast<EventName>(k));
        size_t at = text.find("\"" + std::string(name) + "\"");
        ASSERT_NE(at, std::string_view::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    const Json& mcp = doc.at("events").at("mcp.operation");
    EXPECT_FALSE(mcp.contains("severity"));
    EXPECT_FALSE(mcp.contains("frontend"));
    EXPECT_EQ(mcp.at("retention"), "failure_context");
    EXPECT_EQ(doc.at("events").at("config.operation").at("facts").at("category"),
              Json({"io", "spawn", "invalid", "unavailable", "timeout", "unknown"}));
}

TEST(Registry, OnlyUiReadyAndFrontendErrorMayComeFromTheFrontEnd) {
    for (size_t i = 0; i < kEventNameCount; ++i) {
        auto kind = static_cast<EventName>(i);
        bool expected = kind == EventName::UiReady || kind == EventName::FrontendError;
        EXPECT_EQ(frontend_may_submit(kind), expected) << to_text(kind);
    }
}

}  // namespace
}  // namespace qv
