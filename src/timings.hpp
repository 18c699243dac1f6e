#pragma once
// Every duration the program waits for, in one place, with its default.
// Tests shrink them; one real-time test per behaviour keeps the defaults honest.

#include <chrono>

namespace qv {

using std::chrono::milliseconds;

struct Timings {
    // --- diagnostics ---


    // --- configuration ---


    // --- process layer ---


    // --- terminal sessions ---


    // --- service runtime ---


    // --- commands ---


};

}  // namespace qv
