#pragma once
// One HTTP GET of the updater over libcurl: the whole body held in memory up to a cap, each
// received chunk reported with the response's Content-Length, redirects followed (at most 5)
// only over the allowed schemes, and a transfer that stalls given up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qv {

struct HttpFetch {
    std::string url;
    std::string accept;  // the Accept header
    std::string user_agent;
    // A CA bundle to trust instead of the system's (a test's own CA).
    std::optional<std::string> ca_file;
    // Plain http besides https: only a test's loopback server asks for it.
    bool allow_http = false;
    // More body bytes than this (announced or received) fail the transfer.
    uint64_t max_bytes = 0;
    std::chrono::milliseconds connect_limit{30000};
    // Less than one byte a second for this long gives the transfer up.
    std::chrono::milliseconds stall_limit{60000};
    // Called for every chunk of the body, with the Content-Length when the response gives one.
    std::function<void(uint64_t chunk, std::optional<uint64_t> content_length)> on_chunk;
};

// The body of a response with a 2xx status. Errors: libcurl's text, "HTTP status N", or
// "the response is larger than N bytes".
Result<std::string> http_fetch(const HttpFetch& request);

}  // namespace qv
