#pragma once
// An action's output on its way to the front end: the decoder that turns the bytes of one pipe
// into log lines, the reader task that drains a pipe into the log store and the run's batch,
// and the flusher that sends the batch as "service-log" at a fixed period.
//
// A line ends at LF; one longer than 64 KiB is cut there (at a character boundary), so an
// endless line cannot grow until memory runs out. A line that is not valid UTF-8 ends the
// capture of its pipe, but the pipe is still read to its end and the rest dropped: closing it
// would kill a writer that is still running with SIGPIPE.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/executor.hpp"
#include "common/guarded.hpp"
#include "platform/unique_fd.hpp"
#include "services/logs.hpp"
#include "services/process.hpp"
#include "terminal/ansi.hpp"

namespace qv {

inline constexpr size_t kPipeReadSize = 8192;
inline constexpr size_t kMaxOutputLineBytes = 64 * 1024;

// The lines of one pipe, with the pipe's own style carried from line to line.
class OutputLineDecoder {
  public:
    explicit OutputLineDecoder(std::string stream, size_t max_line = kMaxOutputLineBytes);

    // Appends bytes; every line they complete goes to `out`, oldest first.
    void push(std::string_view bytes, std::vector<LogLine>& out);
    // End of the stream: collected bytes without an LF form the last line.
    void finish(std::vector<LogLine>& out);
    // True once a line was not valid UTF-8: nothing more is decoded.
    bool discarding() const { return discarding_; }

  private:
    void complete(std::string_view raw, bool ended_by_lf, std::vector<LogLine>& out);

    std::string stream_;
    size_t max_line_;
    std::string pending_;
    AnsiStyle style_;
    bool discarding_ = false;
};

// The lines of one action run that have not been sent yet, shared by its readers, its flusher
// and the run task.
struct LogBatch {
    Guarded<std::vector<LogLine>> lines;
};
void append_to_batch(LogBatch& batch, std::vector<LogLine> lines);
std::vector<LogLine> take_batch(LogBatch& batch);

// Reads one pipe of an action to its end: each line goes to the log store under id, then to
// the batch. stream is "stdout" or "stderr". Sends no event of its own.
Task<void> read_output_lines(UniqueFd pipe, ManagerHandle manager, std::string id,
                             std::string stream, std::shared_ptr<LogBatch> batch);

// Sends the batch every `period` (first tick at once, missed ticks back to back) until it is
// cancelled; an empty batch sends nothing.
Task<void> flush_log_batch(AppHandle app, std::string id, std::shared_ptr<LogBatch> batch,
                           std::chrono::milliseconds period);

}  // namespace qv
