#pragma once
// The error codes that more than one subsystem answers with, written once.

namespace qv {

// What the caller based its request on (a revision, a generation, a recovery) has moved on.
inline constexpr const char* kStateChangedText = "state-changed";
// An argument the body cannot accept.
inline constexpr const char* kInvalidArgumentText = "invalid-argument";
// The caller may not do this, or its credentials no longer hold.
inline constexpr const char* kUnauthorizedText = "unauthorized";
// What the request needs is not there (a state, a peer, a client that went away).
inline constexpr const char* kUnavailableText = "unavailable";
// The thing named does not exist.
inline constexpr const char* kNotFoundText = "not-found";
// Writing a file failed; what was there is kept.
inline constexpr const char* kSaveFailedText = "save-failed";
// A limit of size or count would be passed.
inline constexpr const char* kCapacityExceededText = "capacity-exceeded";
// A change was asked for and may or may not have happened.
inline constexpr const char* kOutcomeUnknownText = "outcome-unknown";

}  // namespace qv
