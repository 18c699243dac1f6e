#pragma once
// The pure pieces of a terminal session's output: the bounded ring addressed by absolute byte
// offsets, and the scanner that answers the cursor query at the start of the stream and
// notices the runner prompt marker, also when either is split across reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kRingCapacity = 262144;

// ESC [ 6 n, sent by a console that wants to know where its cursor is.
inline constexpr std::string_view kCursorQuery = "\x1b[6n";
// ESC [ 1 ; 1 R: row 1, column 1.
inline constexpr std::string_view kCursorReply = "\x1b[1;1R";
// OSC 9 printed by the runner shell's prompt hook.
inline constexpr std::string_view kPromptMarker = "\x1b]9;QuorvanePrompt\x07";

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// True for ESC "[" digits-or-";"... "R": a terminal's answer to a cursor query, which is not
// typing and so does not take a shell away from its prompt.
bool is_cursor_position_report(ByteView bytes);

// The most recent output, oldest first, at most `capacity` bytes. Offsets are absolute: `end`
// counts every byte ever appended and never goes back, also not when the ring is cleared.
class OutputRing {
  public:
    explicit OutputRing(size_t capacity = kRingCapacity) : capacity_(capacity) {}

    void append(ByteView bytes);
    // Drops what is held; `end` stays, so the start moves up to it.
    void clear();

    uint64_t end() const { return end_; }
    uint64_t start() const { return end_ - size_; }
    size_t size() const { return size_; }

    // Appends the bytes of absolute offsets [from, end) to `out`; from must lie in [start, end].
    void copy_from(uint64_t from, Bytes& out) const;

  private:
    size_t capacity_;
    // Grows up to capacity, then wraps: head_ is the index of the oldest byte.
    Bytes buf_;
    size_t head_ = 0;
    size_t size_ = 0;
    uint64_t end_ = 0;
};

// What the reader does with one read.
struct ScanStep {
    bool answer_cursor_query = false;  // write kCursorReply before passing the chunk on
    bool prompt_seen = false;          // the prompt marker ended inside this chunk
    ByteView chunk;                    // bytes for the ring; valid until the next feed()
};

// The reader's view of the stream: only the very start may hold the cursor query (held back
// until four bytes decide it); the last 18 bytes are carried over to find a marker that a read
// boundary cut.
class StreamScanner {
  public:
    ScanStep feed(ByteView bytes);
    // True until the start of the stream has been decided.
    bool undecided() const { return !decided_; }
    // Bytes held back at the start, discarded if the stream ends now.
    size_t pending_size() const { return decided_ ? 0 : pending_.size(); }

  private:
    bool find_marker(ByteView chunk);

    bool decided_ = false;
    Bytes pending_;
    uint8_t window_[kPromptMarker.size() - 1] = {};
    size_t window_len_ = 0;
};

}  // namespace qv
