#include "shell/page_outbox.hpp"

#include <webkit2/webkit2.h>

#include "shell/scheme.hpp"

namespace qv::shell {

PageOutbox::PageOutbox(WebKitWebView* view)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), main_thread_(std::this_thread::get_id()) {}

PageOutbox::~PageOutbox() {
    for (auto& item : queue_)
        if (auto* a = std::get_if<Answer>(&item)) {
            webkit_script_message_reply_unref(a->reply);
            g_object_unref(a->context);
        }
    g_object_unref(view_);
}

void PageOutbox::push_event(std::string name, std::string payload_json) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(PageEvent{std::move(name), std::move(payload_json)});
    }
    schedule();
}

void PageOutbox::push_answer(WebKitScriptMessageReply* reply, JSCContext* context,
                             PageAnswer answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Answer{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(context)), std::move(answer)});
    }
    schedule();
}

void PageOutbox::schedule() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (scheduled_) return;
        scheduled_ = true;
    }
    if (std::this_thread::get_id() == main_thread_) return drain();
    // Drains on the main loop, never on the caller's thread (g_main_context_invoke would run it
    // right here while the loop is not running). The outbox outlives the loop.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            static_cast<PageOutbox*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void PageOutbox::give_answer(Answer& a) {
    std::string text = envelope_text(a.answer);
    JSCValue* value = a.answer.as_text ? jsc_value_new_string(a.context, text.c_str())
                                       : jsc_value_new_from_json(a.context, text.c_str());
    if (value) {
        webkit_script_message_reply_return_value(a.reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(a.reply, "unreadable reply");
    }
    webkit_script_message_reply_unref(a.reply);
    g_object_unref(a.context);
}

void PageOutbox::drain() {
    std::vector<Item> items;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items.swap(queue_);
        scheduled_ = false;
    }
    // Only our own page receives events.
    const char* uri = webkit_web_view_get_uri(view_);
    bool ours = uri && is_app_url(uri);
    std::vector<PageEvent> batch;
    auto flush = [&] {
        if (batch.empty()) return;
        if (ours) {
            std::string script = emit_script(batch);
            webkit_web_view_evaluate_javascript(view_, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
        batch.clear();
    };
    for (auto& item : items) {
        if (auto* e = std::get_if<PageEvent>(&item)) {
            batch.push_back(std::move(*e));
            continue;
        }
        flush();
        give_answer(std::get<Answer>(item));
    }
    flush();
}

}  // namespace qv::shell
