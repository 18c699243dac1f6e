#pragma once
// Everything that goes from the program into the page, in one queue: back-end events and the
// answers to the page's calls. A command that emits an event and then answers must have the
// page see the event first, so both travel in the order they were given, from any thread, and
// are handed to WebKit on the main thread.

#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "shell/page_bridge.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace qv::shell {

class PageOutbox {
  public:
    explicit PageOutbox(WebKitWebView* view);
    ~PageOutbox();
    PageOutbox(const PageOutbox&) = delete;
    PageOutbox& operator=(const PageOutbox&) = delete;

    // Made on the main thread. Any thread.
    void push_event(std::string name, std::string payload_json);
    // Any thread. The reply and context are referenced until the answer has been given.
    void push_answer(WebKitScriptMessageReply* reply, JSCContext* context, PageAnswer answer);

    // Main thread: hands over everything queued, in order.
    void drain();

  private:
    struct Answer {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        PageAnswer answer;
    };
    using Item = std::variant<PageEvent, Answer>;
    void schedule();
    void give_answer(Answer& a);

    WebKitWebView* view_;
    std::thread::id main_thread_;
    std::mutex mutex_;
    std::vector<Item> queue_;
    bool scheduled_ = false;
};

}  // namespace qv::shell
