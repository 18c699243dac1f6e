#pragma once
// A diagnostics store in a temporary folder with a manual clock, opened the way the writer
// thread opens it, and the events the store tests build. Each call of new_run() stands for one
// run of the program: a fresh shared state with its own session id.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>

#include "diagnostics/recorder.hpp"
#include "diagnostics/storage.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// A service event; the generation fact tells otherwise equal events apart.
inline Event service_event(uint64_t generation, Severity severity = Severity::Info,
                           std::string service = "s1") {
    return new_event(EventName::ProcessState, service_scopes("p1", service), severity,
                     severity == Severity::Error ? Outcome::Failed : Outcome::Observed)
        .with_fact("state", "running")
        .with_fact("ownership", "owned")
        .with_fact("generation", generation);
}

class StoreTest : public ::testing::Test {
  protected:
    std::filesystem::path folder() const { return dir_.path() / kStoreFolderName; }
    std::filesystem::path file(const std::string& name) const { return folder() / name; }
    std::string bytes(const std::string& name) const { return read_text(file(name)); }

    std::shared_ptr<DiagnosticsShared> new_run(Timings timings = {}) {
        DiagnosticsOptions options;
        options.clock = real_time_ ? system_clock() : std::shared_ptr<Clock>(clock_);
        options.timings = timings;
        runs_.push_back(create_diagnostics(options));
        return runs_.back().handle.shared_ptr();
    }
    WriterState open(Timings timings = {}, const std::string& version = "1.0.0") {
        return open_store(folder(), version, new_run(timings));
    }

    // Stamps the event as the recorder and the writer would for this state's run.
    Event stamped(const WriterState& state, Event e) const {
        e.session = state.shared->session_id;
        e.at = e.last_at = static_cast<uint64_t>(clock_->wall_ms());
        e.elapsed_ms = elapsed_ms(state.shared->started, clock_->steady());
        e.seq = e.last_seq = next_seq(*state.shared);
        return e;
    }
    void store(WriterState& state, Event e) {
        ASSERT_TRUE(store_event(state, stamped(state, std::move(e))).ok());
    }

    // The event framed in a pool slot, or none.
    std::optional<Event> slot(const std::string& pool, size_t k) const {
        std::string all = bytes(pool);
        if (all.size() < (k + 1) * kSlotBytes) return std::nullopt;
        auto frame =
            decode_frame(std::string_view(all).substr(k * kSlotBytes, kSlotBytes), kSlotPayloadMax);
        if (!frame) return std::nullopt;
        auto event = parse_event(frame->payload);
        if (!event) return std::nullopt;
        return *event;
    }

    TempDir dir_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Runs on the system clock, to read stores that real processes wrote.
    bool real_time_ = false;
    std::deque<DiagnosticsParts> runs_;
};

}  // namespace qv::test
