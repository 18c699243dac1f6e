#include "host/app_shell.hpp"

#include <chrono>

namespace qv {

void RecordingShell::emit(const std::string& event, const OrderedJson& payload) {
    std::function<void(const Emitted&)> listener;
    Emitted e{event, payload};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        listener = listener_;
    }
    changed_.notify_all();
    if (listener) listener(e);
}

WindowState RecordingShell::main_window() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
}

void RecordingShell::notify(const std::string& title, const std::string& body) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notifications_.push_back({title, body});
    }
    changed_.notify_all();
}

void RecordingShell::set_main_window(WindowState w) {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = w;
}

void RecordingShell::set_listener(std::function<void(const Emitted&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<RecordingShell::Emitted> RecordingShell::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<RecordingShell::Emitted> RecordingShell::events_named(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : events_)
        if (e.event == event) out.push_back(e);
    return out;
}

std::vector<RecordingShell::Notification> RecordingShell::notifications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
}

void RecordingShell::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    notifications_.clear();
}

bool RecordingShell::wait_for(const std::string& event, size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t n = 0;
        for (const auto& e : events_)
            if (e.event == event) ++n;
        return n >= count;
    });
}

std::optional<RecordingShell::Emitted> RecordingShell::wait_for_match(
    const std::string& event, const std::function<bool(const OrderedJson&)>& pred,
    int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Emitted> found;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto& e : events_)
            if (e.event == event && pred(e.payload)) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

}  // namespace qv
