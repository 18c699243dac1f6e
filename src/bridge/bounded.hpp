#pragma once
// Standard input as the session reads it: the bytes of each read are counted per line across
// reads, and a line that grows past 524,288 bytes before its line feed fails the read that
// brings the excess, so one incoming message can never hold more memory than that.

#include <cstddef>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace qv {

// Bytes before the line feed; a line of exactly the limit is accepted.
inline constexpr size_t kFrameLimit = 0x80000;
inline constexpr const char* kFrameTooLong = "MCP frame exceeds limit";

// One read of the wrapped stream into the buffer: the count of bytes (0 at the end of input) or
// the error's text.
using ReadInto = std::function<Result<size_t>(char* buffer, size_t size)>;

class Bounded {
  public:
    explicit Bounded(ReadInto inner) : inner_(std::move(inner)) {}

    // Appends one read's bytes to the buffer and returns how many (0 at the end of input). A
    // read that takes the current line past the limit fails with kFrameTooLong and appends
    // nothing; the count is not reset by that failure.
    Result<size_t> read_bounded(std::string& buffer);

  private:
    ReadInto inner_;
    size_t line_bytes_ = 0;
};

}  // namespace qv
