/*
 * Loads libcurl with dlopen, looks up by name each function the program calls and gives callers
 * one shared table of them. open_curl does the work, and curl_library keeps its outcome for the
 * rest of the process. A table is handed out only when no lookup failed and the global set-up
 * returned CURLE_OK.
 */
#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <string>

#include "common/crypto.hpp"

namespace qv {

namespace {

Result<Curl> open_curl() {
    // The library stays open for the whole run: its handles live in caches until the exit.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fail(std::string("libcurl cannot be opened: ") + ::dlerror());
    Curl c;
    std::string missing;
    auto take = [&](auto& slot, const char* name) {
        // The slot's own type is the target of the cast, so a slot paired with the wrong name
        // still compiles and would be called with the wrong signature.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
        if (!slot && missing.empty()) missing = name;
    };
    take(c.easy_init, "curl_easy_init");
    take(c.easy_cleanup, "curl_easy_cleanup");
    take(c.easy_reset, "curl_easy_reset");
    take(c.easy_setopt, "curl_easy_setopt");
    take(c.easy_getinfo, "curl_easy_getinfo");
    take(c.easy_perform, "curl_easy_perform");
    take(c.easy_strerror, "curl_easy_strerror");
    take(c.slist_append, "curl_slist_append");
    take(c.slist_free_all, "curl_slist_free_all");
    take(c.multi_init, "curl_multi_init");
    take(c.multi_cleanup, "curl_multi_cleanup");
    take(c.multi_add_handle, "curl_multi_add_handle");
    take(c.multi_remove_handle, "curl_multi_remove_handle");
    take(c.multi_perform, "curl_multi_perform");
    take(c.multi_poll, "curl_multi_poll");
    take(c.multi_info_read, "curl_multi_info_read");
    decltype(&::curl_global_init) global_init = nullptr;
    take(global_init, "curl_global_init");
    if (!missing.empty()) return fail("libcurl has no " + missing);
    init_crypto();
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl cannot be set up");
    return c;
}

}  // namespace

Result<const Curl*> curl_library() {
    // Function-local: opened by the first caller, after which it never changes.
    static const Result<Curl> curl = open_curl();
    // A failure is kept like a success: later callers get the first error again, without another
    // dlopen.
    if (!curl) return fail(curl.error());
    return &*curl;
}

}  // namespace qv
