// page_status_bench: inside the desktop program's own page (the test build, whose page carries
// the test hook), the time from a "service-status" event reaching the page to the store holding
// the new view, with 200 services configured: median and 95th percentile of 1000 samples and the
// mean, for three rounds each way in: the live window, whose configuration grows to 200 services
// and whose events go in through the entry the desktop shell calls, then a page-local app on a
// fake shell. WebKit's page clock ticks in whole milliseconds, so each sample is the mean of a
// batch of events (10 in the live window, 100 page-local). It starts the program on a private X
// server; run it in a session bus:
//   dbus-run-session -- build/bench/page_status_bench

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/desktop.hpp"

using namespace qv;
using namespace qv::e2e;

int main() {
    XServer x;
    Folders folders;
    const int inspector = free_port();
    Program program(x, folders, inspector);
    Driver driver(inspector);
    if (!program.started() || !driver.ready() || !wait_page_ready(driver)) {
        std::fprintf(stderr, "page_status_bench: the window did not come up: %s\n%s\n",
                     driver.failure().c_str(), program.error_text().c_str());
        return 1;
    }
    // An event costs far more in the live window, whose views listen to the store, so its
    // batches are smaller.
    struct Way {
        const char* hook;
        const char* label;
        int batch;
    };
    // The live window first, before any page-local app shares its page.
    for (Way way : {Way{"measureLiveStatusEvents", "live window", 10},
                    Way{"measureStatusEvents", "page-local", 100}}) {
        for (int round = 1; round <= 3; ++round) {
            auto r = driver.execute_async(std::string(R"(
                const done = arguments[arguments.length - 1];
                window.__QUORVANE_TEST__.)") +
                                          way.hook + "(" + std::to_string(way.batch) +
                                          R"().then(done, (e) => done({ error: String(e) }));
            )");
            if (!r || !r->contains("medianMs")) {
                std::fprintf(stderr, "page_status_bench: %s: %s\n", way.hook,
                             r ? dump_json(*r).c_str() : r.error().c_str());
                return 1;
            }
            std::printf(
                "%s round %d: status event -> store update, %d services, %d samples of %d "
                "events: median %.1f us, p95 %.1f us, mean %.1f us\n",
                way.label, round, (*r)["services"].get<int>(), (*r)["samples"].get<int>(),
                (*r)["batch"].get<int>(), (*r)["medianMs"].get<double>() * 1000,
                (*r)["p95Ms"].get<double>() * 1000, (*r)["meanMs"].get<double>() * 1000);
            if (r->contains("cards"))
                std::printf("  (%d service cards on screen)\n", (*r)["cards"].get<int>());
        }
    }
    return 0;
}
