// The readiness probe's HTTP client against a real server on loopback.

#include "platform/http_probe.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "support/http_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;

// Both limits are one second and the poll period is 50 ms; a test that needs other values changes
// them on the returned copy. The Host header is given apart from the URL, so a test can connect to
// an address and still send a name.
HttpProbeRequest request_to(const std::string& url, const std::string& host) {
    HttpProbeRequest r;
    r.url = url;
    r.host_header = host;
    r.connect_limit = 1000ms;
    r.total_limit = 1000ms;
    r.poll_period = 50ms;
    return r;
}

// Each call makes a client of its own, so no request depends on what an earlier one left behind.
HttpProbeOutcome get(const HttpProbeRequest& r) {
    auto client = HttpProbeClient::create();
    EXPECT_TRUE(client);
    return (*client)->get(r);
}

std::string local(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

TEST(HttpProbe, AnswersWithStatusAndSendsTheChosenHostHeader) {
    HttpTestServer server("127.0.0.1");
    ASSERT_TRUE(server.ok());
    std::string host = "localhost:" + std::to_string(server.port());
    // Error statuses count too: a 404 or 503 must come back as Answered with its number, not as
    // Failed.
    for (int status : {200, 204, 404, 503}) {
        server.answer_status(status);
        auto out = get(request_to(local(server.port()) + "/health", host));
        EXPECT_EQ(out.kind, HttpProbeKind::Answered) << status;
        EXPECT_EQ(out.status, status);
    }
    // One server took all four requests, so the first one seen is that of the 200 round.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].line, "GET /health HTTP/1.1");
    EXPECT_EQ(seen[0].host, host);
}

TEST(HttpProbe, RedirectIsAnAnswerNotFollowed) {
    HttpTestServer server("127.0.0.1");
    server.answer_status(301);
    auto out = get(request_to(local(server.port()) + "/", "localhost"));
    EXPECT_EQ(out.kind, HttpProbeKind::Answered);
    EXPECT_EQ(out.status, 301);
    // The status alone would not rule out a second request; the count does.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpProbe, ReachesIpv6Loopback) {
    HttpTestServer server("::1", true);
    ASSERT_TRUE(server.ok());
    // The brackets keep the colons of the IPv6 address apart from the one before the port.
    auto out = get(request_to("http://[::1]:" + std::to_string(server.port()) + "/",
                              "localhost:" + std::to_string(server.port())));
    EXPECT_EQ(out.kind, HttpProbeKind::Answered);
    EXPECT_EQ(out.status, 200);
}

TEST(HttpProbe, EndsAtTheHeadersWithoutReadingTheBody) {
    // The body never arrives: only a client that stops at the headers sees an answer in time.
    HttpTestServer server("127.0.0.1");
    server.stall_body(200);
    auto out = get(request_to(local(server.port()) + "/", "localhost"));
    EXPECT_EQ(out.kind, HttpProbeKind::Answered);
    EXPECT_EQ(out.status, 200);
}

TEST(HttpProbe, SilentServerTimesOutAndClosedPortFails) {
    HttpTestServer server("127.0.0.1");
    server.hang();
    auto r = request_to(local(server.port()) + "/", "localhost");
    // Shortened from one second; the 2 s bound below leaves slack for a slow machine.
    r.total_limit = 300ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(r).kind, HttpProbeKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    uint16_t closed;
    {
        HttpTestServer gone("127.0.0.1");
        // The port is read while the server still exists. Once the block ends nothing should
        // listen there, so the connection fails at once instead of timing out.
        closed = gone.port();
    }
    auto refused = get(request_to(local(closed) + "/", "localhost"));
    EXPECT_EQ(refused.kind, HttpProbeKind::Failed);
    EXPECT_FALSE(refused.error.empty());
}

TEST(HttpProbe, IgnoresProxyVariables) {
    HttpTestServer server("127.0.0.1");
    // The variables name a port that is not the test server's, so a client that obeyed them would
    // leave its request count at zero. An inherited no_proxy could exempt loopback and hide that,
    // hence the unsetting.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(name, "http://127.0.0.1:9", 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto out = get(request_to(local(server.port()) + "/", "localhost"));
    EXPECT_EQ(out.kind, HttpProbeKind::Answered);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpProbe, CallerAbandonsARequestInFlight) {
    HttpTestServer server("127.0.0.1");
    server.hang();
    auto r = request_to(local(server.port()) + "/", "localhost");
    // Far longer than the 200 ms after which keep_going turns false, so an early end can only come
    // from the callback.
    r.total_limit = 10s;
    auto deadline = std::chrono::steady_clock::now() + 200ms;
    r.keep_going = [&] { return std::chrono::steady_clock::now() < deadline; };
    auto out = get(r);
    EXPECT_EQ(out.kind, HttpProbeKind::Abandoned);
    EXPECT_LT(std::chrono::steady_clock::now() - deadline, 1s);
}

}  // namespace
}  // namespace qv
