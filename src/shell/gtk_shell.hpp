#pragma once
// The desktop program's side of the AppShell seam: events go into the page of window "main",
// the window's state is what GTK last reported, notifications go through libnotify.

#include <atomic>
#include <memory>
#include <mutex>

#include "host/app_shell.hpp"

namespace qv::shell {

class PageOutbox;

// The window's state as its signals report it; written on the main thread, read anywhere.
struct WindowStateCell {
    std::atomic<bool> exists{false};
    std::atomic<bool> visible{false};
    std::atomic<bool> minimized{false};
    std::atomic<bool> focused{false};
};

class GtkShell : public AppShell {
  public:
    explicit GtkShell(AppFolders folders) : folders_(std::move(folders)) {}

    // The window's outbox and state; set once, on the main thread, before the loop runs.
    void attach_window(PageOutbox* outbox, std::shared_ptr<WindowStateCell> state);

    void emit(const std::string& event, const OrderedJson& payload) override;
    WindowState main_window() const override;
    // A missing notification daemon is no error: the notice is dropped.
    void notify(const std::string& title, const std::string& body) override;
    const AppFolders& folders() const override { return folders_; }

  private:
    AppFolders folders_;
    std::atomic<PageOutbox*> outbox_{nullptr};
    std::shared_ptr<WindowStateCell> state_;
    std::mutex notify_mutex_;
    bool notify_ready_ = false;
};

}  // namespace qv::shell
