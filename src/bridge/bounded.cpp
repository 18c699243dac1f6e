/*
 * Grows the caller's buffer by one chunk, trims it to what arrived, then scans just those new
 * bytes while the line count carries over between reads.
 */
#include "bridge/bounded.hpp"

namespace qv {

namespace {

constexpr size_t kReadChunk = 65536;

}  // namespace

Result<size_t> Bounded::read_bounded(std::string& buffer) {
    const size_t held = buffer.size();
    buffer.resize(held + kReadChunk);
    auto n = inner_(buffer.data() + held, kReadChunk);
    if (!n) {
        // Drops the unfilled tail, leaving the buffer at its earlier length.
        buffer.resize(held);
        return fail(n.error());
    }
    buffer.resize(held + *n);
    for (size_t i = held; i < buffer.size(); ++i) {
        if (buffer[i] == '\n') {
            line_bytes_ = 0;
        } else if (++line_bytes_ > kFrameLimit) {
            buffer.resize(held);
            return fail(kFrameTooLong);
        }
    }
    return *n;
}

}  // namespace qv
