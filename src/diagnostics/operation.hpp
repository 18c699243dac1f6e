#pragma once
// A timed operation: one unit of work recorded as a short series of events that share one
// operation id: "requested" at begin, any "accepted" while it runs, and one closing event.
// An operation dropped unfinished (early return, error path, exception unwinding) closes
// itself as failed, so every begun operation ends in the store with an outcome.

#include <optional>
#include <string>

#include "common/clock.hpp"
#include "diagnostics/event.hpp"
#include "diagnostics/recorder.hpp"

namespace qv {

class Operation {
  public:
    // Sets the template's operation id to a new id and its outcome to "requested", records a
    // copy when a recorder is given, then starts the clock.
    static Operation begin(std::optional<Diagnostics> recorder, Event template_event);

    Operation(Operation&& other) noexcept;
    Operation& operator=(Operation&&) = delete;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    // Unfinished: records a failed event with the fact category "unknown".
    ~Operation();

    // Later events carry this run id; events already recorded keep theirs.
    void set_run(std::string run_id);
    // Records an "accepted" event with the duration so far, whenever it is called.
    void accept();
    // Records the closing event; only the first finish counts.
    void finish(Outcome outcome);
    std::string id() const;
    // Adds or replaces a fact on every later event of the operation.
    void set_fact(std::string name, Json value);
    // A copy of the template (name, scopes, run, facts), to begin a related operation from.
    Event template_event() const;

  private:
    Operation(std::optional<Diagnostics> recorder, Event template_event);
    void record_copy(Outcome outcome, Severity severity);

    Event template_;
    std::optional<Diagnostics> recorder_;
    SteadyTime started_{};
    bool finished_ = false;
    bool moved_from_ = false;
};

}  // namespace qv
