#include "diagnostics/operation.hpp"

namespace qv {

namespace {
const Clock& clock_of(const std::optional<Diagnostics>& recorder) {
    static const std::shared_ptr<Clock> system = system_clock();
    return recorder ? *recorder->shared().clock : *system;
}
}  // namespace

Operation::Operation(std::optional<Diagnostics> recorder, Event template_event)
    : template_(std::move(template_event)), recorder_(std::move(recorder)) {}

Operation Operation::begin(std::optional<Diagnostics> recorder, Event template_event) {
    Operation op(std::move(recorder), std::move(template_event));
    const Clock& clock = clock_of(op.recorder_);
    op.template_.operation = new_diagnostic_id(clock.wall_ms());
    op.template_.outcome = Outcome::Requested;
    if (op.recorder_) op.recorder_->record(op.template_);
    op.started_ = clock.steady();
    return op;
}

Operation::Operation(Operation&& other) noexcept
    : template_(std::move(other.template_)),
      recorder_(std::move(other.recorder_)),
      started_(other.started_),
      finished_(other.finished_) {
    other.moved_from_ = true;
}

Operation::~Operation() {
    if (moved_from_ || finished_) return;
    template_.set_fact("category", "unknown");
    record_copy(Outcome::Failed, Severity::Error);
    finished_ = true;
}

void Operation::record_copy(Outcome outcome, Severity severity) {
    if (!recorder_) return;
    Event copy = template_;
    copy.outcome = outcome;
    copy.severity = severity;
    copy.duration_ms = elapsed_ms(started_, clock_of(recorder_).steady());
    recorder_->record(std::move(copy));
}

void Operation::set_run(std::string run_id) {
    template_.run = std::move(run_id);
}

void Operation::accept() {
    record_copy(Outcome::Accepted, Severity::Info);
}

void Operation::finish(Outcome outcome) {
    if (finished_) return;
    record_copy(outcome, outcome == Outcome::Failed ? Severity::Error : Severity::Info);
    finished_ = true;
}

std::string Operation::id() const {
    return template_.operation.value_or(std::string());
}

void Operation::set_fact(std::string name, Json value) {
    template_.set_fact(std::move(name), std::move(value));
}

Event Operation::template_event() const {
    return template_;
}

}  // namespace qv
