#include "shell/context.hpp"

#include <pthread.h>

#include <exception>
#include <optional>

#include "common/os_error.hpp"
#include "platform/folders.hpp"

namespace qv::shell {

AppContext generated_context() {
    AppContext c;
    c.identifier = kAppIdentifier;
    c.assets = embedded_assets();
    return c;
}

namespace {

struct ContextJob {
    const std::function<AppContext()>* build = nullptr;
    std::optional<AppContext> context;
    std::string panic;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), "qv-context");
    try {
        job->context = (*job->build)();
    } catch (const std::exception& e) {
        job->panic = e.what();
    } catch (...) {
        job->panic = "unknown exception";
    }
    return nullptr;
}

}  // namespace

Result<AppContext> build_context_on_thread(const std::function<AppContext()>& build) {
    ContextJob job;
    job.build = &build;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, &context_thread, &job);
    pthread_attr_destroy(&attr);
    if (err != 0) return fail("unable to create thread with 8MiB stack: " + os_error_text(err));
    pthread_join(thread, nullptr);
    if (!job.context)
        return fail("the generated context panicked during its creation: " + job.panic);
    return std::move(*job.context);
}

}  // namespace qv::shell
