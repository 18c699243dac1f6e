#include "diagnostics/recorder.hpp"

#include <gtest/gtest.h>

#include "diagnostics/registry.hpp"
#include "process.hpp"

namespace qv {
namespace {

Event config_event() {
    return new_event(EventName::ConfigOperation, {app_scope()}, Severity::Info, Outcome::Observed)
        .with_fact("kind", "load")
        .with_fact("schema", 0);
}

TEST(Recorder, QueuesAStampedEventForTheWriter) {
    auto clock = std::make_shared<ManualClock>(1'700'000'000'123);
    DiagnosticsOptions options;
    options.clock = clock;
    auto parts = create_diagnostics(options);
    clock->advance_ms(42);
    parts.handle.record(config_event());
    auto message = parts.receiver.try_receive();
    ASSERT_TRUE(message.has_value());
    auto& queued = std::get<EventMessage>(*message);
    EXPECT_EQ(queued.event.session, parts.handle.shared().session_id);
    EXPECT_EQ(queued.event.at, 1'700'000'000'165u);
    EXPECT_EQ(queued.event.last_at, queued.event.at);
    EXPECT_EQ(queued.event.elapsed_ms, 42u);
    EXPECT_EQ(queued.event.seq, UINT64_MAX);
    EXPECT_EQ(queued.event.last_seq, UINT64_MAX);
    EXPECT_EQ(queued.generation, 1u);
    EXPECT_EQ(queued.accounted_bytes, event_to_compact_json(queued.event)->size() + 24);
    EXPECT_EQ(parts.handle.shared().queued_events.load(), 0u);
    EXPECT_EQ(parts.handle.shared().queued_bytes.load(), 0u);
}

TEST(ProcessManagerSlots, EachSlotIsSetOnce) {
    auto first = create_diagnostics();
    auto second = create_diagnostics();
    ProcessManager manager;
    EXPECT_FALSE(manager.recorder().has_value());
    EXPECT_TRUE(manager.set_recorder(first.handle));
    EXPECT_FALSE(manager.set_recorder(second.handle));
    EXPECT_TRUE(manager.set_terminal_recorder(second.handle));
    EXPECT_EQ(manager.recorder()->shared_ptr(), first.handle.shared_ptr());
    EXPECT_EQ(manager.terminal_recorder()->shared_ptr(), second.handle.shared_ptr());
}

}  // namespace
}  // namespace qv
