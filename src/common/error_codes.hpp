#pragma once
// The error codes that more than one subsystem answers with, written once.

namespace qv {

// What the caller based its request on (a revision, a generation, a recovery) has moved on.
inline constexpr const char* kStateChangedText = "state-changed";
// An argument the body cannot accept.
inline constexpr const char* kInvalidArgumentText = "invalid-argument";

}  // namespace qv
