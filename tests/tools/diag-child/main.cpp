// diag-child <data-folder> <ending> [--open-delay MS] [--status-wait MS]
//
// Starts diagnostics on <data-folder>/diagnostics-v1 as start-up does (the writer thread, then
// the panic hook once the store proves healthy), records a few events and waits until they are
// stored, prints one line {"hook": bool, "health": TEXT, "session": ID}, then ends as asked:
//   wait          waits (for a SIGKILL, or the end of standard input: then it flushes and exits)
//   segv          writes through a null pointer
//   abort         calls abort()
//   terminate     calls std::terminate()
//   throw-thread  lets an exception escape the top of a thread
//   overflow      overflows the main thread's stack
//   disabled-segv switches recording off, then segv
//   flushed-segv  runs the exit flush, then segv

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "diagnostics/commands.hpp"
#include "diagnostics/panic.hpp"
#include "diagnostics/writer.hpp"

namespace {

volatile int* volatile g_nowhere = nullptr;

int dive(int depth, int limit) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth >= limit) return frame[0];
    return dive(depth + 1, limit) + frame[0];
}

void record_some(const qv::Diagnostics& d) {
    for (int i = 0; i < 3; ++i)
        d.record(qv::new_event(qv::EventName::ProcessState, qv::service_scopes("p1", "s1"),
                               i == 2 ? qv::Severity::Error : qv::Severity::Info,
                               qv::Outcome::Observed)
                     .with_run("run-child")
                     .with_fact("state", "running")
                     .with_fact("ownership", "owned")
                     .with_fact("generation", i));
}

[[noreturn]] void end_as(const std::string& ending, const qv::Diagnostics& d) {
    if (ending == "wait") {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        d.flush();
        std::exit(0);
    }
    if (ending == "disabled-segv") (void)qv::diagnostics_set_enabled(d, false);
    if (ending == "flushed-segv") d.flush();
    if (ending == "abort") std::abort();
    if (ending == "terminate") std::terminate();
    if (ending == "throw-thread") {
        std::thread([] { throw std::runtime_error("escaped the thread"); }).join();
    }
    if (ending == "overflow") dive(0, std::atoi("2000000000"));
    *g_nowhere = 1;  // segv and the two variants above
    std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: diag-child <data-folder> <ending> [--open-delay MS] [--status-wait MS]\n");
        return 2;
    }
    qv::DiagnosticsStartOptions options;
    options.data_folder = argv[1];
    options.version = "1.2.3";
    options.timings.diagnostics_status_deadline = std::chrono::milliseconds(10000);
    for (int i = 3; i + 1 < argc; i += 2) {
        int ms = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--open-delay") == 0)
            options.before_open = [ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            };
        else if (std::strcmp(argv[i], "--status-wait") == 0)
            options.timings.diagnostics_status_deadline = std::chrono::milliseconds(ms);
    }
    qv::DiagnosticsStart started = qv::start_diagnostics(std::move(options));
    started.writer.detach();
    bool hook = qv::arm_panic_marker(started.handle, *started.store_folder);
    record_some(started.handle);
    // A status is answered after every event sent before it: then they are in the files.
    qv::DiagnosticsStatus status;
    for (int i = 0; i < 40 && !(status = started.handle.status()).healthy; ++i) {
        if (status.health != "unavailable_writer") break;
    }
    std::printf("{\"hook\":%s,\"health\":\"%s\",\"session\":\"%s\"}\n", hook ? "true" : "false",
                status.health.c_str(), started.handle.shared().session_id.c_str());
    std::fflush(stdout);
    end_as(argv[2], started.handle);
}
