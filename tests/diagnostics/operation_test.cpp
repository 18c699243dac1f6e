#include "diagnostics/operation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

// "r", decimal milliseconds, "-", a decimal sequence number.
bool is_diagnostic_id(const std::string& id) {
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    auto dash = id.find('-');
    return id.size() > 2 && id[0] == 'r' && dash != std::string::npos &&
           digits(std::string_view(id).substr(1, dash - 1)) &&
           digits(std::string_view(id).substr(dash + 1));
}

Event service_template() {
    return new_event(EventName::ServiceOperation, service_scopes("p1", "s1"), Severity::Warn,
                     Outcome::Observed)
        .with_fact("kind", "start")
        .with_fact("ownership", "owned");
}

struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DiagnosticsParts parts = make(clock);

    static DiagnosticsParts make(std::shared_ptr<ManualClock> clock) {
        DiagnosticsOptions options;
        options.clock = std::move(clock);
        return create_diagnostics(options);
    }

    std::vector<Event> drain() {
        std::vector<Event> events;
        while (auto m = parts.receiver.try_receive())
            events.push_back(std::get<EventMessage>(*m).event);
        return events;
    }
};

TEST(Operation, RecordsRequestedAcceptedAndOneClosingEvent) {
    Fixture f;
    auto op = Operation::begin(f.parts.handle, service_template().with_operation("caller-id"));
    f.clock->advance_ms(30);
    op.accept();
    f.clock->advance_ms(20);
    op.finish(Outcome::Succeeded);
    op.finish(Outcome::Failed);
    op.accept();  // accept does not look at finished

    auto events = f.drain();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_NE(op.id(), "caller-id");
    EXPECT_TRUE(is_diagnostic_id(op.id()));
    for (const auto& e : events) EXPECT_EQ(e.operation, op.id());
    EXPECT_EQ(events[0].outcome, Outcome::Requested);
    EXPECT_EQ(events[0].severity, Severity::Warn);  // as the caller built it
    EXPECT_FALSE(events[0].duration_ms.has_value());
    EXPECT_EQ(events[1].outcome, Outcome::Accepted);
    EXPECT_EQ(events[1].severity, Severity::Info);
    EXPECT_EQ(events[1].duration_ms, 30u);
    EXPECT_EQ(events[2].outcome, Outcome::Succeeded);
    EXPECT_EQ(events[2].severity, Severity::Info);
    EXPECT_EQ(events[2].duration_ms, 50u);
    EXPECT_EQ(events[3].outcome, Outcome::Accepted);
    EXPECT_EQ(f.parts.handle.shared().invalid.load(), 0u);
}

TEST(Operation, ClosingSeverityFollowsTheOutcome) {
    Fixture f;
    Operation::begin(f.parts.handle, service_template()).finish(Outcome::Failed);
    Operation::begin(f.parts.handle, service_template()).finish(Outcome::Cancelled);
    auto events = f.drain();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].severity, Severity::Error);
    EXPECT_EQ(events[3].outcome, Outcome::Cancelled);
    EXPECT_EQ(events[3].severity, Severity::Info);
    EXPECT_NE(events[0].operation, events[2].operation);
}

TEST(Operation, DroppedUnfinishedRecordsFailureWithCategoryUnknown) {
    Fixture f;
    std::string id;
    {
        auto op = Operation::begin(f.parts.handle, service_template().with_fact("category", "io"));
        op.accept();
        f.clock->advance_ms(7);
        id = op.id();
    }
    auto events = f.drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].outcome, Outcome::Requested);
    EXPECT_EQ(events[1].outcome, Outcome::Accepted);
    EXPECT_EQ(events[2].outcome, Outcome::Failed);
    EXPECT_EQ(events[2].severity, Severity::Error);
    EXPECT_EQ(events[2].facts.at("category"), "unknown");
    EXPECT_EQ(events[2].duration_ms, 7u);
    for (const auto& e : events) EXPECT_EQ(e.operation, id);
}

TEST(Operation, DroppedWhileAnExceptionUnwinds) {
    Fixture f;
    auto work = [&] {
        auto op = Operation::begin(f.parts.handle, service_template());
        throw std::runtime_error("spawn failed");
    };
    EXPECT_THROW(work(), std::runtime_error);
    auto events = f.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].outcome, Outcome::Failed);
    EXPECT_EQ(events[1].facts.at("category"), "unknown");
}

TEST(Operation, FinishedThenDroppedAndMovedRecordNothingMore) {
    Fixture f;
    {
        auto op = Operation::begin(f.parts.handle, service_template());
        op.finish(Outcome::Succeeded);
    }
    {
        auto op = Operation::begin(f.parts.handle, service_template());
        Operation moved = std::move(op);
        moved.finish(Outcome::Succeeded);
    }
    auto events = f.drain();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].outcome, Outcome::Succeeded);
}

TEST(Operation, SetRunAppliesToLaterEventsOnly) {
    Fixture f;
    auto op = Operation::begin(f.parts.handle, service_template());
    op.set_run("r5-5");
    op.accept();
    op.set_run("r6-6");
    op.finish(Outcome::Succeeded);
    auto events = f.drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].run.has_value());
    EXPECT_EQ(events[1].run, "r5-5");
    EXPECT_EQ(events[2].run, "r6-6");
}

TEST(Operation, WithoutARecorderKeepsIdsAndRecordsNothing) {
    auto first = Operation::begin(std::nullopt, service_template());
    auto second = Operation::begin(std::nullopt, service_template());
    EXPECT_TRUE(is_diagnostic_id(first.id()));
    EXPECT_NE(first.id(), second.id());
    first.accept();
    first.finish(Outcome::Failed);
}

TEST(Operation, DropOfAKindWithoutUnknownCategoryIsCountedInvalid) {
    Fixture f;
    {
        auto op = Operation::begin(f.parts.handle, new_event(EventName::McpOperation, {app_scope()},
                                                             Severity::Info, Outcome::Observed)
                                                       .with_fact("category", "read"));
    }
    EXPECT_EQ(f.drain().size(), 1u);
    EXPECT_EQ(f.parts.handle.shared().invalid.load(), 1u);
}

}  // namespace
}  // namespace qv
