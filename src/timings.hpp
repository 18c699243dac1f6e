#pragma once
// Every duration the program waits for, in one place, with its default.
// Tests shrink them; one real-time test per behaviour keeps the defaults honest.

#include <chrono>

namespace qv {

using std::chrono::milliseconds;

struct Timings {
    // --- diagnostics ---
    // How long a caller waits for the writer thread's answer before taking the fallback.
    milliseconds diagnostics_status_deadline{500};
    milliseconds diagnostics_request_deadline{1000};
    milliseconds diagnostics_flush_deadline{250};


    // --- configuration ---


    // --- process layer ---
    // How long a sweep, the guard or the closing of the table waits for a killed job cgroup to
    // empty before removing it (the kernel ends its members asynchronously).
    milliseconds tree_cleanup_wait{2000};


    // --- terminal sessions ---


    // --- service runtime ---


    // --- commands ---


};

}  // namespace qv
