#include "shell/gtk_shell.hpp"

#include <libnotify/notify.h>

#include "shell/page_outbox.hpp"

namespace qv::shell {

void GtkShell::attach_window(PageOutbox* outbox, std::shared_ptr<WindowStateCell> state) {
    state_ = std::move(state);
    outbox_.store(outbox);
}

void GtkShell::emit(const std::string& event, const OrderedJson& payload) {
    if (PageOutbox* outbox = outbox_.load()) outbox->push_event(event, dump_json(payload));
}

WindowState GtkShell::main_window() const {
    if (!state_) return {};
    return WindowState{state_->exists.load(), state_->visible.load(), state_->minimized.load(),
                       state_->focused.load()};
}

void GtkShell::notify(const std::string& title, const std::string& body) {
    // libnotify keeps one connection without a lock of its own: one notice at a time.
    std::lock_guard<std::mutex> lock(notify_mutex_);
    if (!notify_ready_) notify_ready_ = notify_init("Quorvane");
    if (!notify_ready_) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) g_clear_error(&error);
    g_object_unref(n);
}

}  // namespace qv::shell
