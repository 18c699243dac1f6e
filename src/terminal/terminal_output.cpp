#include "terminal/terminal_output.hpp"

#include <algorithm>
#include <cstring>

namespace qv {

bool is_cursor_position_report(ByteView b) {
    if (b.size() < 2 || b[0] != 0x1B || b[1] != '[' || b.back() != 'R') return false;
    return std::all_of(b.begin() + 2, b.end() - 1,
                       [](uint8_t c) { return (c >= '0' && c <= '9') || c == ';'; });
}

void OutputRing::append(ByteView bytes) {
    end_ += bytes.size();
    if (bytes.size() >= capacity_) {
        buf_.assign(bytes.end() - static_cast<std::ptrdiff_t>(capacity_), bytes.end());
        head_ = 0;
        size_ = capacity_;
        return;
    }
    if (buf_.size() < capacity_) {
        // Still growing: the held bytes are exactly buf_, oldest at 0.
        const size_t take = std::min(bytes.size(), capacity_ - buf_.size());
        buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        size_ = buf_.size();
        bytes = bytes.subspan(take);
        if (bytes.empty()) return;
    }
    // Full size: write at the tail in at most two pieces, then drop the oldest overflow.
    size_t tail = (head_ + size_) % capacity_;
    const size_t first = std::min(bytes.size(), capacity_ - tail);
    std::memcpy(buf_.data() + tail, bytes.data(), first);
    std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
    if (size_ > capacity_) {
        head_ = (head_ + size_ - capacity_) % capacity_;
        size_ = capacity_;
    }
}

void OutputRing::clear() {
    if (buf_.size() < capacity_) buf_.clear();
    head_ = 0;
    size_ = 0;
}

void OutputRing::copy_from(uint64_t from, Bytes& out) const {
    const size_t skip = static_cast<size_t>(from - start());
    const size_t count = size_ - skip;
    if (count == 0) return;
    const size_t begin = buf_.size() < capacity_ ? skip : (head_ + skip) % capacity_;
    const size_t first = std::min(count, buf_.size() - begin);
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(begin),
               buf_.begin() + static_cast<std::ptrdiff_t>(begin + first));
    out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(count - first));
}

ScanStep StreamScanner::feed(ByteView bytes) {
    ScanStep step;
    if (decided_) {
        pending_.clear();  // the previous chunk is no longer referenced
        step.chunk = bytes;
    } else {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        const ByteView query = as_bytes(kCursorQuery);
        const size_t n = std::min(pending_.size(), query.size());
        const bool query_so_far = std::equal(pending_.begin(), pending_.begin() + n, query.begin());
        if (query_so_far && pending_.size() < query.size()) return step;  // undecided yet
        decided_ = true;
        step.answer_cursor_query = query_so_far;
        step.chunk = ByteView(pending_).subspan(query_so_far ? query.size() : 0);
    }
    if (!step.chunk.empty()) step.prompt_seen = find_marker(step.chunk);
    return step;
}

// Searches window + chunk for the marker, then keeps the last 18 bytes of the two.
bool StreamScanner::find_marker(ByteView chunk) {
    const ByteView marker = as_bytes(kPromptMarker);
    const size_t keep = sizeof window_;
    bool found = false;
    // A marker that starts in the window ends within the chunk's first `keep` bytes.
    uint8_t seam[2 * sizeof window_];
    std::memcpy(seam, window_, window_len_);
    const size_t head = std::min(chunk.size(), keep);
    std::memcpy(seam + window_len_, chunk.data(), head);
    const ByteView seam_view(seam, window_len_ + head);
    found = std::search(seam_view.begin(), seam_view.end(), marker.begin(), marker.end()) !=
            seam_view.end();
    if (!found) {
        found = memmem(chunk.data(), chunk.size(), marker.data(), marker.size()) != nullptr;
    }
    if (chunk.size() >= keep) {
        std::memcpy(window_, chunk.data() + chunk.size() - keep, keep);
        window_len_ = keep;
    } else {
        // Shift the old window left to make room for the whole chunk.
        const size_t old_kept = std::min(window_len_, keep - chunk.size());
        std::memmove(window_, window_ + window_len_ - old_kept, old_kept);
        std::memcpy(window_ + old_kept, chunk.data(), chunk.size());
        window_len_ = old_kept + chunk.size();
    }
    return found;
}

}  // namespace qv
