#pragma once
// Helpers for the terminal tests: bounded waiting, and the recorded diagnostics events as
// short lines.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/recorder.hpp"

namespace qv::test {

// Polls `done` until it holds or `limit` passes; returns its last answer.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Drains the recorder's queue as the writer thread would.
class EventLog {
  public:
    explicit EventLog(WriterReceiver& receiver) : receiver_(receiver) {}

    const std::vector<Event>& events() {
        while (auto message = receiver_.try_receive()) {
            if (auto* e = std::get_if<EventMessage>(&*message)) events_.push_back(e->event);
        }
        return events_;
    }

    // "<event> <outcome> <severity> <state or category>=<value> gen=<generation>"
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const Event& e : events()) {
            std::string line = std::string(to_text(e.event)) + " " +
                               std::string(to_text(e.outcome)) + " " +
                               std::string(to_text(e.severity));
            for (const char* fact : {"state", "category"}) {
                if (auto it = e.facts.find(fact); it != e.facts.end()) {
                    line += std::string(" ") + fact + "=" + it->second.get<std::string>();
                }
            }
            if (auto it = e.facts.find("generation"); it != e.facts.end()) {
                line += " gen=" + std::to_string(it->second.get<uint64_t>());
            }
            out.push_back(line);
        }
        return out;
    }

    void clear() {
        events();
        events_.clear();
    }

  private:
    WriterReceiver& receiver_;
    std::vector<Event> events_;
};

}  // namespace qv::test
