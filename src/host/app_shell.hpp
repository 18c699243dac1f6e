#pragma once
// AppShell: what the back end asks of the application shell, and nothing more.
// The desktop program implements it with GTK, WebKitGTK and libnotify; tests and the
// headless harness record what happens instead. The core never includes GTK.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "platform/folders.hpp"

namespace qv {

struct WindowState {
    bool exists = false;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
};

class AppShell {
  public:
    virtual ~AppShell() = default;

    // Managed state, looked up by type: one object per type per run. The first registration
    // of a type wins; a later one is refused (returns false) and leaves the first in place.
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(state_mutex_);
        return state_.emplace(std::type_index(typeid(T)), std::move(object)).second;
    }
    // The managed object of type T, or null when none is registered.
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard<std::mutex> lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // Sends an event with a JSON payload to every window, in call order.
    virtual void emit(const std::string& event, const OrderedJson& payload) = 0;
    // The window "main".
    virtual WindowState main_window() const = 0;
    // A desktop notification; a missing notification daemon is not an error.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    virtual const AppFolders& folders() const = 0;

  private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// Records events and notifications; the window state is whatever the test sets.
class RecordingShell : public AppShell {
  public:
    struct Emitted {
        std::string event;
        OrderedJson payload;
    };
    struct Notification {
        std::string title;
        std::string body;
    };

    explicit RecordingShell(AppFolders folders = {}) : folders_(std::move(folders)) {}

    void emit(const std::string& event, const OrderedJson& payload) override;
    WindowState main_window() const override;
    void notify(const std::string& title, const std::string& body) override;
    const AppFolders& folders() const override { return folders_; }

    void set_main_window(WindowState w);
    // Called (outside the shell's lock) for every event as it is emitted.
    void set_listener(std::function<void(const Emitted&)> listener);

    std::vector<Emitted> events() const;
    std::vector<Emitted> events_named(const std::string& event) const;
    std::vector<Notification> notifications() const;
    void clear();
    // Waits until at least `count` events of that name have been emitted in all, or the time is up.
    bool wait_for(const std::string& event, size_t count, int timeout_ms) const;
    // Waits until an event of that name satisfies pred, or the time is up; returns it.
    std::optional<Emitted> wait_for_match(const std::string& event,
                                          const std::function<bool(const OrderedJson&)>& pred,
                                          int timeout_ms) const;

  private:
    AppFolders folders_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Emitted> events_;
    std::vector<Notification> notifications_;
    WindowState window_{true, true, false, true};
    std::function<void(const Emitted&)> listener_;
};

}  // namespace qv
