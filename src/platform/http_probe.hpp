#pragma once
// One HTTP GET that only asks whether a local URL answers, over libcurl: never through a proxy,
// redirects not followed, a connect limit and a limit on the time until the response headers,
// a chosen Host header, and the body never read (the transfer ends at the end of the headers).
// A caller's predicate, asked every poll period, abandons a request in flight.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace qv {

// Sets libcurl up, once per process, after OpenSSL (see init_crypto). Every libcurl user calls
// it before its first handle.
void init_http_client();

struct HttpProbeRequest {
    std::string url;          // where to connect: http://127.0.0.1:P/... or http://[::1]:P/...
    std::string host_header;  // the Host header's value, e.g. "localhost:3000"
    std::chrono::milliseconds connect_limit{2000};
    std::chrono::milliseconds total_limit{2000};  // from the start until the headers arrive
    std::chrono::milliseconds poll_period{50};
    // Asked every poll period while the request is in flight; false abandons it.
    std::function<bool()> keep_going;
};

enum class HttpProbeKind {
    Answered,   // status holds the final status code
    TimedOut,   // a time limit expired, or the system reported a timed-out connection
    Failed,     // any other failure; error holds its text
    Abandoned,  // keep_going returned false
};

struct HttpProbeOutcome {
    HttpProbeKind kind = HttpProbeKind::Failed;
    uint16_t status = 0;
    std::string error;
};

// The client of one probe; requests are made one after the other, never concurrently.
class HttpProbeClient {
  public:
    // Fails, with the reason, when libcurl cannot make its handles.
    static Result<std::shared_ptr<HttpProbeClient>> create();
    ~HttpProbeClient();
    HttpProbeClient(const HttpProbeClient&) = delete;
    HttpProbeClient& operator=(const HttpProbeClient&) = delete;

    // Blocks for at most about total_limit plus one poll period.
    HttpProbeOutcome get(const HttpProbeRequest& request);

    struct Handles;

  private:
    explicit HttpProbeClient(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace qv
