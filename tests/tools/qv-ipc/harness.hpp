#pragma once
// The qv-ipc protocol: one JSON object per input line, one output line per reply, and every
// event printed as it is emitted. Other tools drive it, so its line forms stay as they are:
//   in:  {"cmd": NAME, "args": {...}}     out: {"reply": VALUE} or {"reject": VALUE}
//   in:  {"sleep": MS}                     (waits, prints nothing)
//   in:  {"wait": {"event": NAME, "ms": N}} out: {"waited": true|false}
//   out, whenever emitted: {"event": NAME, "payload": VALUE}
//   out, for a line that is none of the above: {"error": TEXT}

#include <condition_variable>
#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/app_shell.hpp"

namespace qv::harness {

// Standard output shared by the protocol loop and the threads that emit events.
class Output {
  public:
    explicit Output(std::FILE* out) : out_(out) {}

    void event(const std::string& name, const OrderedJson& payload);
    // A reply or rejection line; it also starts a new "since the last reply" window for waits.
    void answer(bool ok, const std::string& value_json);
    void line(const std::string& text);
    // Waits until an event of that name has been printed since the last reply, or ms pass.
    bool wait_for_event(const std::string& name, long long ms);

  private:
    void write_locked(const std::string& text);

    std::FILE* out_;
    std::mutex mutex_;
    std::condition_variable printed_;
    std::map<std::string, size_t> since_reply_;
};

// The application shell of the harness: events go to the output, there is no window.
class HarnessShell : public AppShell {
  public:
    HarnessShell(AppFolders folders, Output& out) : folders_(std::move(folders)), out_(out) {}

    void emit(const std::string& event, const OrderedJson& payload) override;
    WindowState main_window() const override;
    void notify(const std::string& title, const std::string& body) override;
    const AppFolders& folders() const override { return folders_; }

  private:
    AppFolders folders_;
    Output& out_;
};

// Reads lines until the end of input, one at a time; returns when the input ends.
void run_protocol(const std::shared_ptr<AppShell>& app, std::istream& in, Output& out);

}  // namespace qv::harness
