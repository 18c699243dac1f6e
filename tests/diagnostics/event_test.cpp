#include "diagnostics/event.hpp"

#include <gtest/gtest.h>

#include "diagnostics/registry.hpp"

namespace qv {
namespace {

Event stored_event() {
    Event e = new_event(EventName::ServiceOperation, service_scopes("proj-1", "svc-1"),
                        Severity::Error, Outcome::Failed)
                  .with_run("r1700000000000-1")
                  .with_operation("r1700000000000-2")
                  .with_fact("ownership", "owned")
                  .with_fact("kind", "start")
                  .with_fact("exit_code", -3)
                  .with_fact("category", "spawn");
    e.session = "r1700000000000-0";
    e.seq = 7;
    e.at = 1700000000123;
    e.elapsed_ms = 45;
    e.duration_ms = 12;
    e.repeat = 3;
    e.last_at = 1700000000999;
    e.last_seq = 9;
    return e;
}

TEST(EventJson, NewEventCompactForm) {
    Event e =
        new_event(EventName::ConfigOperation, {app_scope()}, Severity::Info, Outcome::Requested);
    EXPECT_EQ(
        *to_json_text(e),
        R"({"v":1,"event":"config.operation","session":"","seq":0,"at":0,"elapsedMs":0,)"
        R"("scope":[{"kind":"app","id":"app"}],"run":null,"operation":null,"severity":"info",)"
        R"("outcome":"requested","durationMs":null,"facts":{},"repeat":1,"lastAt":0,"last_seq":0})");
}

TEST(EventJson, CompactFormGoldenBytesAndLength) {
    const std::string golden =
        R"({"v":1,"event":"service.operation","session":"r1700000000000-0","seq":7,)"
        R"("at":1700000000123,"elapsedMs":45,"scope":[{"kind":"project","id":"proj-1"},)"
        R"({"kind":"service","id":"svc-1"}],"run":"r1700000000000-1","operation":"r1700000000000-2",)"
        R"("severity":"error","outcome":"failed","durationMs":12,"facts":{"category":"spawn",)"
        R"("exit_code":-3,"kind":"start","ownership":"owned"},"repeat":3,"lastAt":1700000000999,)"
        R"("last_seq":9})";
    Event e = stored_event();
    EXPECT_EQ(*to_json_text(e), golden);
    EXPECT_EQ(compact_json_length(e), golden.size());
    auto back = parse_event(golden);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, e);
    EXPECT_EQ(*to_json_text(*back), golden);
}

TEST(EventJson, GenericFormHasKeysInByteOrder) {
    const std::string golden =
        R"({"at":1700000000123,"durationMs":12,"elapsedMs":45,"event":"service.operation",)"
        R"("facts":{"category":"spawn","exit_code":-3,"kind":"start","ownership":"owned"},)"
        R"("lastAt":1700000000999,"last_seq":9,"operation":"r1700000000000-2","outcome":"failed",)"
        R"("repeat":3,"run":"r1700000000000-1","scope":[{"id":"proj-1","kind":"project"},)"
        R"({"id":"svc-1","kind":"service"}],"seq":7,"session":"r1700000000000-0","severity":"error","v":1})";
    EXPECT_EQ(dump_json(to_document(stored_event())), golden);
    Event bare = new_event(EventName::UiReady, {app_scope()}, Severity::Info, Outcome::Observed);
    Json j = to_document(bare);
    EXPECT_TRUE(j.at("run").is_null());
    EXPECT_TRUE(j.at("operation").is_null());
    EXPECT_TRUE(j.at("durationMs").is_null());
}

TEST(EventJson, TextsAreEscapedAndReadBackIdentical) {
    Event e = stored_event().with_fact("category", "say \"hi\"\nthen\t\\ \x01 caf\xc3\xa9");
    auto text = to_json_text(e);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(R"("say \"hi\"\nthen\t\\ \u0001 café")"), std::string::npos) << *text;
    EXPECT_EQ(compact_json_length(e), text->size());
    // The library writes the same escapes in the generic form.
    EXPECT_EQ(dump_json(Json(e.facts.at("category"))), R"("say \"hi\"\nthen\t\\ \u0001 café")");
    auto back = parse_event(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, e);
}

TEST(EventJson, InvalidUtf8CannotBeWritten) {
    for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "abc\xe2\x82"}) {
        Event e = stored_event().with_fact("category", bad);
        EXPECT_FALSE(to_json_text(e).ok());
        EXPECT_FALSE(compact_json_length(e).has_value());
    }
}

TEST(EventBuilders, FactsReplaceAndStaySorted) {
    Event e = new_event(EventName::ServiceOperation, service_scopes("p", "s"), Severity::Info,
                        Outcome::Requested)
                  .with_fact("ownership", "owned")
                  .with_fact("kind", "start")
                  .with_fact("kind", "stop");
    EXPECT_EQ(e.facts.size(), 2u);
    EXPECT_EQ(e.facts.begin()->first, "kind");
    EXPECT_EQ(e.facts.at("kind"), "stop");
    // Non-negative integers are held unsigned, negative ones signed.
    e.set_fact("exit_code", 5);
    EXPECT_TRUE(e.facts.at("exit_code").is_number_unsigned());
    e.set_fact("exit_code", -5);
    EXPECT_EQ(e.facts.at("exit_code").get<int64_t>(), -5);
    EXPECT_EQ(service_scopes("p", "s")[0].kind, ScopeKind::Project);
}

TEST(EventBuilders, SameSubjectComparesScopesInOrderAndRun) {
    Event a = new_event(EventName::ServiceOperation, service_scopes("p", "s"), Severity::Info,
                        Outcome::Requested);
    Event reversed = a;
    std::swap(reversed.scope[0], reversed.scope[1]);
    EXPECT_EQ(Event::same_subject(4, a, a), 5u);
    EXPECT_EQ(Event::same_subject(4, reversed, a), 4u);
    EXPECT_EQ(Event::same_subject(0, a.with_run("r1"), a), 0u);
    EXPECT_EQ(Event::same_subject(0, a.with_run("r1"), a.with_run("r1")), 1u);
    EXPECT_EQ(Event::same_subject(0, a.with_run("r1"), a.with_run("r2")), 0u);
}

std::string golden_with(const std::string& from, const std::string& to) {
    std::string text = *to_json_text(stored_event());
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(EventReader, RefusesWhatIsNotExactlyAnEvent) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case refused[] = {
        {"no repeat", golden_with(R"(,"repeat":3)", "")},
        {"a seventeenth key", golden_with(R"("v":1,)", R"("v":1,"extra":0,)")},
        {"a repeated top-level key", golden_with(R"("v":1,)", R"("v":1,"v":1,)")},
        {"a repeated scope key", golden_with(R"("id":"svc-1")", R"("id":"svc-1","id":"x")")},
        {"severity with a capital", golden_with(R"("error")", R"("Error")")},
        {"v of 256", golden_with(R"("v":1,)", R"("v":256,)")},
        {"a fractional seq", golden_with(R"("seq":7,)", R"("seq":7.0,)")},
        {"an exponent", golden_with(R"("seq":7,)", R"("seq":7e0,)")},
        {"a negative at", golden_with(R"("at":1700000000123)", R"("at":-1)")},
        {"repeat beyond u32", golden_with(R"("repeat":3)", R"("repeat":4294967296)")},
        {"a scope with a third key", golden_with(R"("id":"svc-1")", R"("id":"svc-1","x":1)")},
        {"a scope without id", golden_with(R"(,"id":"svc-1")", "")},
        {"an unknown event name", golden_with("service.operation", "service.other")},
        {"facts not an object",
         golden_with(
             R"("facts":{"category":"spawn","exit_code":-3,"kind":"start","ownership":"owned"})",
             R"("facts":[])")},
        {"trailing characters", *to_json_text(stored_event()) + "x"},
        {"an array", "[]"},
        {"run as a number", golden_with(R"("run":"r1700000000000-1")", R"("run":5)")},
    };
    for (const auto& c : refused) EXPECT_FALSE(parse_event(c.text).ok()) << c.what;
}

TEST(EventReader, AcceptsMissingOrNullOptionalsAndRepeatedFactNames) {
    auto no_run = parse_event(golden_with(R"("run":"r1700000000000-1",)", ""));
    ASSERT_TRUE(no_run.ok()) << no_run.error();
    EXPECT_FALSE(no_run->run.has_value());
    auto null_run = parse_event(golden_with(R"("run":"r1700000000000-1")", R"("run":null)"));
    ASSERT_TRUE(null_run.ok()) << null_run.error();
    EXPECT_FALSE(null_run->run.has_value());
    auto spaced = parse_event(" \n" + *to_json_text(stored_event()) + "\r\n\t ");
    EXPECT_TRUE(spaced.ok());
    auto repeated =
        parse_event(golden_with(R"("kind":"start")", R"("kind":"stop","kind":"start2")"));
    ASSERT_TRUE(repeated.ok()) << repeated.error();
    EXPECT_EQ(repeated->facts.at("kind"), "start2");
    EXPECT_EQ(repeated->facts.size(), 4u);
}

TEST(EventReader, VersionTwoReadsButFailsTheRegistry) {
    auto v2 = parse_event(golden_with(R"("v":1,)", R"("v":2,)"));
    ASSERT_TRUE(v2.ok());
    EXPECT_EQ(v2->v, 2);
    EXPECT_FALSE(validate_event(*v2));
    EXPECT_TRUE(validate_event(stored_event()));
}

TEST(EventReader, ScopeFromJsonNeedsExactlyKindAndId) {
    EXPECT_TRUE(read_scope(Json{{"kind", "service"}, {"id", "s"}}).ok());
    EXPECT_FALSE(read_scope(Json{{"kind", "service"}}).ok());
    EXPECT_FALSE(read_scope(Json{{"kind", "service"}, {"id", "s"}, {"x", 1}}).ok());
    EXPECT_FALSE(read_scope(Json{{"kind", "Service"}, {"id", "s"}}).ok());
    EXPECT_FALSE(read_scope(Json{{"kind", "service"}, {"id", 1}}).ok());
}

}  // namespace
}  // namespace qv
