#include "services/action_output.hpp"

#include <array>
#include <iterator>
#include <utility>

#include "common/take_lock.hpp"
#include "common/utf8.hpp"

namespace qv {

// ----- OutputLineDecoder ----------------------------------------------------------------------

OutputLineDecoder::OutputLineDecoder(std::string stream, size_t max_line)
    : stream_(std::move(stream)), max_line_(max_line < 4 ? 4 : max_line) {}

void OutputLineDecoder::push(std::string_view bytes, std::vector<LogLine>& out) {
    size_t pos = 0;
    while (pos < bytes.size() && !discarding_) {
        size_t lf = bytes.find('\n', pos);
        size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        // A line longer than the limit leaves in pieces; an incomplete character at the cut
        // starts the next piece.
        while (!discarding_ && pending_.size() + (end - pos) > max_line_) {
            size_t take = max_line_ - pending_.size();
            pending_.append(bytes.substr(pos, take));
            pos += take;
            size_t cut = max_line_ - utf8_incomplete_tail(pending_);
            complete(std::string_view(pending_).substr(0, cut), false, out);
            pending_.erase(0, cut);
        }
        if (discarding_) break;
        if (lf == std::string_view::npos) {
            pending_.append(bytes.substr(pos));
            break;
        }
        if (pending_.empty()) {
            complete(bytes.substr(pos, lf + 1 - pos), true, out);
        } else {
            pending_.append(bytes.substr(pos, lf + 1 - pos));
            complete(pending_, true, out);
            pending_.clear();
        }
        pos = lf + 1;
    }
    if (discarding_) pending_.clear();
}

void OutputLineDecoder::finish(std::vector<LogLine>& out) {
    if (!discarding_ && !pending_.empty()) complete(pending_, false, out);
    pending_.clear();
}

void OutputLineDecoder::complete(std::string_view raw, bool ended_by_lf,
                                 std::vector<LogLine>& out) {
    if (!is_valid_utf8(raw)) {
        discarding_ = true;
        return;
    }
    if (ended_by_lf) {
        raw.remove_suffix(1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    }
    AnsiText parsed = parse_ansi(raw, style_);
    out.push_back(
        LogLine{stream_, std::move(parsed.text), std::move(parsed.spans), log_timestamp_now()});
}

// ----- Batch ----------------------------------------------------------------------------------

void append_to_batch(LogBatch& batch, std::vector<LogLine> lines) {
    auto held = take_lock(batch.lines);
    held->insert(held->end(), std::make_move_iterator(lines.begin()),
                 std::make_move_iterator(lines.end()));
}

std::vector<LogLine> take_batch(LogBatch& batch) {
    return std::exchange(*take_lock(batch.lines), {});
}

// ----- Tasks ----------------------------------------------------------------------------------

namespace {

// Each read's lines go to the store, then to the batch: never both locks at once.
void deliver(ProcessManager& manager, const std::string& id, LogBatch& batch,
             std::vector<LogLine>& lines) {
    if (lines.empty()) return;
    manager.logs.append_lines(id, lines);
    append_to_batch(batch, std::move(lines));
    lines.clear();
}

}  // namespace

Task<void> read_output_lines(UniqueFd pipe, ManagerHandle manager, std::string id,
                             std::string stream, std::shared_ptr<LogBatch> batch) {
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, pipe.release());
    OutputLineDecoder decoder(std::move(stream));
    std::array<char, kPipeReadSize> buffer;
    std::vector<LogLine> lines;
    for (;;) {
        std::error_code error;
        size_t n = co_await in.async_read_some(asio::buffer(buffer),
                                               asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) {
            decoder.finish(lines);
            break;
        }
        // A read error ends this pipe's capture; the lines before it stay.
        if (error) break;
        // After invalid UTF-8 the bytes are still read, and dropped.
        if (decoder.discarding()) continue;
        decoder.push(std::string_view(buffer.data(), n), lines);
        deliver(*manager, id, *batch, lines);
    }
    deliver(*manager, id, *batch, lines);
}

Task<void> flush_log_batch(AppHandle app, std::string id, std::shared_ptr<LogBatch> batch,
                           std::chrono::milliseconds period) {
    IntervalTimer timer(period, MissedTicks::Burst);
    for (;;) {
        co_await timer.tick();
        emit_service_log(*app, id, take_batch(*batch));
    }
}

}  // namespace qv
