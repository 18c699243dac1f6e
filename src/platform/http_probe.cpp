#include "platform/http_probe.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/crypto.hpp"
#include "platform/text_lines.hpp"

namespace qv {

struct HttpProbeClient::Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;

    ~Handles() {
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
    }
};

void init_http_client() {
    static std::once_flag once;
    std::call_once(once, [] {
        init_crypto();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

namespace {

using Clock = std::chrono::steady_clock;

// What the header callback has seen of the response.
struct Headers {
    int block_status = 0;  // status of the header block being read
    uint16_t final_status = 0;
    bool done = false;
};

// "HTTP/1.1 200 OK": the three digits after the first space.
int status_of_line(std::string_view line) {
    size_t space = line.find(' ');
    unsigned code = 0;
    if (space == std::string_view::npos || line.size() < space + 4 ||
        !parse_whole_number(line.substr(space + 1, 3), code))
        return 0;
    return static_cast<int>(code);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* h = static_cast<Headers*>(user);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
        h->block_status = status_of_line(line);
    } else if (line == "\r\n" || line == "\n") {
        // An interim (1xx) block is followed by the real one.
        if (h->block_status >= 200) {
            h->final_status = static_cast<uint16_t>(h->block_status);
            h->done = true;
            return 0;  // ends the transfer here: the body is never read
        }
        h->block_status = 0;
    }
    return size * count;
}

size_t refuse_body(char*, size_t, size_t, void*) {
    return 0;
}

// Removes the easy handle from the multi handle however get() ends.
struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
};

bool configure(CURL* e, const HttpProbeRequest& r, curl_slist* headers, Headers* seen) {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok &= curl_easy_setopt(e, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_limit.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_limit.count()));
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(seen));
    set(CURLOPT_WRITEFUNCTION, refuse_body);
    return ok;
}

HttpProbeOutcome failed(std::string text) {
    return HttpProbeOutcome{HttpProbeKind::Failed, 0, std::move(text)};
}

HttpProbeOutcome classify_end(CURL* e, CURLcode code) {
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
        return HttpProbeOutcome{HttpProbeKind::TimedOut, 0, curl_easy_strerror(code)};
    }
    return failed(curl_easy_strerror(code));
}

}  // namespace

Result<std::shared_ptr<HttpProbeClient>> HttpProbeClient::create() {
    init_http_client();
    auto handles = std::make_unique<Handles>();
    handles->easy = curl_easy_init();
    handles->multi = curl_multi_init();
    if (!handles->easy || !handles->multi) {
        return fail("libcurl could not make its handles (curl_easy_init, curl_multi_init)");
    }
    return std::shared_ptr<HttpProbeClient>(new HttpProbeClient(std::move(handles)));
}

HttpProbeClient::HttpProbeClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

HttpProbeClient::~HttpProbeClient() = default;

HttpProbeOutcome HttpProbeClient::get(const HttpProbeRequest& request) {
    CURL* e = handles_->easy;
    CURLM* multi = handles_->multi;
    curl_easy_reset(e);
    Headers seen;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, ("Host: " + request.host_header).c_str()), curl_slist_free_all);
    if (!headers || !configure(e, request, headers.get(), &seen)) {
        return failed("the HTTP request could not be set up");
    }
    if (curl_multi_add_handle(multi, e) != CURLM_OK)
        return failed("the HTTP request could not start");
    Attached attached{multi, e};

    auto deadline = Clock::now() + request.total_limit;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return failed("HTTP transfer failed");
        std::optional<CURLcode> ended;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE) ended = m->data.result;
        }
        if (seen.done) return HttpProbeOutcome{HttpProbeKind::Answered, seen.final_status, {}};
        if (ended) return classify_end(e, *ended);
        auto now = Clock::now();
        if (now >= deadline) return HttpProbeOutcome{HttpProbeKind::TimedOut, 0, "time limit"};
        if (request.keep_going && !request.keep_going()) {
            return HttpProbeOutcome{HttpProbeKind::Abandoned, 0, {}};
        }
        auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                             request.poll_period);
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())),
                        nullptr);
    }
}

}  // namespace qv
