#include "update/http_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>

#include "platform/http_probe.hpp"

namespace qv {

namespace {

struct Transfer {
    const HttpFetch* request = nullptr;
    CURL* curl = nullptr;
    std::string body;
    bool too_large = false;
    bool out_of_memory = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t len = size * count;
    if (t.body.size() + len > t.request->max_bytes) {
        t.too_large = true;
        return 0;  // aborts the transfer
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // One allocation for the whole body, never a copy at a doubling (which would hold the old
    // and the new buffer at once): the announced size, or the limit when none is announced,
    // whose pages are only taken as the bytes arrive.
    if (t.body.empty()) {
        uint64_t room = announced > 0 ? static_cast<uint64_t>(announced) : t.request->max_bytes;
        try {
            t.body.reserve(std::min<uint64_t>(room, t.request->max_bytes));
        } catch (const std::bad_alloc&) {
            // Grown as it comes instead.
        }
    }
    try {
        t.body.append(data, len);
    } catch (const std::bad_alloc&) {
        t.out_of_memory = true;
        return 0;
    }
    if (t.request->on_chunk) {
        std::optional<uint64_t> content_length;
        if (announced >= 0) content_length = static_cast<uint64_t>(announced);
        t.request->on_chunk(len, content_length);
    }
    return len;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

Result<std::string> http_fetch(const HttpFetch& request) {
    init_http_client();

    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("libcurl cannot make a handle");
    std::string accept = "Accept: " + request.accept;
    HeaderList headers(curl_slist_append(nullptr, accept.c_str()), &curl_slist_free_all);
    if (!headers) return fail("libcurl cannot make a header list");

    Transfer t;
    t.request = &request;
    t.curl = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    const char* schemes = request.allow_http ? "http,https" : "https";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<int64_t>(1, request.stall_limit.count() / 1000)));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());

    CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return fail(fmt::format("the response is larger than {} bytes", request.max_bytes));
    }
    if (t.out_of_memory) return fail("not enough memory for the response");
    if (code == CURLE_HTTP_RETURNED_ERROR) return fail(fmt::format("HTTP status {}", status));
    if (code != CURLE_OK) return fail(error[0] ? std::string(error) : curl_easy_strerror(code));
    if (status < 200 || status > 299) return fail(fmt::format("HTTP status {}", status));
    return std::move(t.body);
}

}  // namespace qv
