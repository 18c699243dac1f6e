#pragma once
// The writer thread "diagnostics": the only reader of the recorder's channel and, after
// start-up, the only writer of the store. It numbers each event, applies the front-end and
// per-scope rate limits, folds repeats within ten seconds into one record, stores the rest, and
// answers the eight requests; between messages it releases held repeats and runs the
// once-a-minute retention. Also the start-up that builds the handle, the channel and the thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/recorder.hpp"
#include "diagnostics/storage.hpp"

namespace qv {

// The constant the status reports as its replacement policy.
inline constexpr const char* kReplacementPolicy =
    "latest_unclean_session; interrupted_replacement_is_incomplete";

// One event off the channel (its queue reservation is already given back).
void handle_event(WriterState& state, EventMessage message);
// One request: its reply. Flush detaches the store before it answers.
WriterReply answer_request(WriterState& state, const WriterRequest& request);
// Either kind of message; false when the loop ends (after Flush).
bool handle_message(WriterState& state, WriterMessage message);
// The work of every pass: held repeats whose window ended, and maintenance when it is due.
void end_of_pass(WriterState& state);

// When the end of pass next has work (on the state's clock): the first held repeat whose window
// closes, or else the maintenance. None while degraded, when no pass has work. Between messages
// the loop sleeps until then instead of waking on a fixed period.
std::optional<SteadyTime> next_pass_due(const WriterState& state);

// The loop: returns after Flush or when every sender is gone.
void run_writer(WriterState& state, WriterReceiver& receiver);

// What Status and Scopes answer.
DiagnosticsStatus writer_status(const WriterState& state);
std::vector<ScopeEntry> writer_scopes(const WriterState& state);

struct DiagnosticsStartOptions {
    // The application's data folder; none when it could not be resolved.
    std::optional<std::filesystem::path> data_folder;
    std::string version;
    Timings timings;
    std::shared_ptr<Clock> clock;  // the system clock when null
    // Runs on the writer thread before the store opens (tests delay the opening with it).
    std::function<void()> before_open;
};

struct DiagnosticsStart {
    Diagnostics handle;
    // Running when a store folder exists and the thread could start; the caller detaches it
    // (the desktop program) or joins it once the channel has closed (tests).
    std::thread writer;
    std::optional<std::filesystem::path> store_folder;
};

// The store folder, the channel, the shared state and the thread "diagnostics". Never fails:
// without a data folder, or when the thread cannot start, the recorder is degraded.
DiagnosticsStart start_diagnostics(DiagnosticsStartOptions options);

// The thread's body: opens the store, then runs the loop.
void run_diagnostics_thread(WriterReceiver receiver, std::filesystem::path folder,
                            std::string version, std::shared_ptr<DiagnosticsShared> shared,
                            std::function<void()> before_open);

}  // namespace qv
