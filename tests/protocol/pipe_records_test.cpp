// The socket's records and framing: the strict request reader, the exact reply and request
// writers, the bounded line reader over a real socket pair, the socket name rule, and the
// descriptor and profile readers.

#include "protocol/pipe_records.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/unique_fd.hpp"

namespace qv {
namespace {

const std::string kId = "0d4c9a7e-21b3-4f6a-8c5d-3e2f1a0b9c8d";
const std::string kLine =
    R"({"api_major":1,"id":"0d4c9a7e-21b3-4f6a-8c5d-3e2f1a0b9c8d","connection_id":"c","token":"t",)"
    R"("store_epoch":"e","method":"get_capabilities","arguments":{}})";

TEST(PipeRecords, RequestReading) {
    auto r = parse_request_line(kLine);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->api_major, 1u);
    EXPECT_EQ(r->id, kId);
    EXPECT_EQ(r->connection_id, "c");
    EXPECT_EQ(r->method, "get_capabilities");
    EXPECT_EQ(r->arguments, Json::object());
    // The client's writer gives back the same bytes.
    EXPECT_EQ(request_line(*r), kLine + "\n");

    struct Case {
        std::string text;
        bool read;
    };
    auto with = [](const std::string& from, const std::string& to) {
        std::string t = kLine;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const Case cases[] = {
        {with(R"("api_major":1)", R"("api_major":4294967295)"), true},
        {with(R"("api_major":1)", R"("api_major":0)"), true},
        {with(R"("arguments":{})", R"("arguments":[null,"x"])"), true},
        {with(R"("token":"t")", R"("token":"")"), true},
        {"\t" + kLine + " \r", true},
        {with(R"("api_major":1)", R"("api_major":1.0)"), false},
        {with(R"("api_major":1)", R"("api_major":1e0)"), false},
        {with(R"("api_major":1)", R"("api_major":-1)"), false},
        {with(R"("api_major":1)", R"("api_major":4294967296)"), false},
        {with(R"("api_major":1)", R"("api_major":"1")"), false},
        {with(R"("token":"t")", R"("token":null)"), false},
        {with(R"("method":"get_capabilities")", R"("method":7)"), false},
        {with(R"("token":"t")", R"("token":"t","x":1)"), false},
        {with(R"("token":"t")", R"("token":"t","token":"t")"), false},
        {with(R"("token":"t",)", ""), false},
        {with(R"("token":"t")", "\"token\":\"\xC3\x28\""), false},
        {kLine + "x", false},
        {kLine + std::string(1, '\0'), false},
        {"", false},
        {" ", false},
        {"[]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_request_line(c.text).ok(), c.read) << c.text;
}

TEST(PipeRecords, ReplyWrittenMemberByMember) {
    Json result = Json::object();
    result["ok"] = false;
    result["error"] = Json{{"message", "é \"quoted\" \x01 \x7f"}};
    EXPECT_EQ(reply_line("id \"1\"", result),
              "{\"api_major\":1,\"id\":\"id \\\"1\\\"\",\"result\":{\"error\":{\"message\":"
              "\"é \\\"quoted\\\" \\u0001 \x7f\"},\"ok\":false}}\n");

    // The limit counts the text without its line feed; exactly the limit is allowed.
    const std::string frame = reply_line("", Json(""))->substr(0);
    const size_t overhead = frame.size() - 1;
    EXPECT_EQ(reply_line("", Json(std::string(kReplyLineLimit - overhead, 'x')))->size(),
              kReplyLineLimit + 1);
    EXPECT_FALSE(reply_line("", Json(std::string(kReplyLineLimit - overhead + 1, 'x'))));

    auto reply = parse_reply_line(R"({"result":{"ok":true},"id":"a","api_major":1})");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->id, "a");
    EXPECT_FALSE(parse_reply_line(R"({"api_major":1,"id":"a"})").ok());
    EXPECT_FALSE(parse_reply_line(R"({"api_major":1,"id":"a","result":{},"x":0})").ok());

    Request big;
    big.arguments = Json(std::string(kRequestLineLimit, 'x'));
    EXPECT_FALSE(request_line(big));
}

// The line reader over one end of a real socket pair, fed in chunks by a writer thread.
Result<std::string, LineFailure> read_line_of(const std::vector<std::string>& writes,
                                              size_t limit) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return fail_with(LineFailure::ReadError);
    UniqueFd reader(fds[0]);
    std::thread writer([fd = fds[1], writes] {
        for (const auto& w : writes) {
            (void)!::write(fd, w.data(), w.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    });
    size_t largest = 0;
    auto line = read_limited_line(
        [&](char* buffer, size_t size) -> Result<size_t> {
            largest = std::max(largest, size);
            ssize_t n = ::read(reader.get(), buffer, size);
            if (n < 0) return fail("read");
            return static_cast<size_t>(n);
        },
        limit);
    writer.join();
    EXPECT_LE(largest, kLineReadBuffer);
    return line;
}

TEST(PipeRecords, LineReaderLimits) {
    const size_t limit = 10000;
    auto exact = read_line_of({std::string(limit, 'a'), "\nrest"}, limit);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), limit);
    auto over = read_line_of({std::string(limit + 1, 'a') + "\n"}, limit);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), LineFailure::TooLong);
    auto pieces = read_line_of({"ab", "c", "d\nsecond line\n"}, limit);
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(*pieces, "abcd");
    auto cut = read_line_of({"abc"}, limit);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), LineFailure::EndOfStream);
    auto empty = read_line_of({"\n"}, limit);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
}

TEST(PipeRecords, SocketNameMustBeTheCanonicalForm) {
    const std::string folder = "/run/user/1000/com.mirtoll.quorvane/";
    EXPECT_EQ(socket_file_name(kId), "quorvane-mcp-" + kId);
    EXPECT_TRUE(socket_path_usable(folder + socket_file_name(kId)));
    const std::string refused[] = {
        folder + "quorvane-mcp-0D4C9A7E-21B3-4F6A-8C5D-3E2F1A0B9C8D",
        folder + "quorvane-mcp-{" + kId + "}",
        folder + "quorvane-mcp-0d4c9a7e21b34f6a8c5d3e2f1a0b9c8d",
        folder + "quorvane-mcp-" + kId.substr(1),
        folder + "quorvane-mcp-" + kId + "x",
        folder + "other-" + kId,
        "quorvane-mcp-" + kId,
        "",
    };
    for (const auto& p : refused) EXPECT_FALSE(socket_path_usable(p)) << p;
}

TEST(PipeRecords, DescriptorAndProfileAreClosedRecords) {
    Descriptor d{1, "com.mirtoll.quorvane", kId, "/run/x/quorvane-mcp-" + kId};
    const std::string text = dump_json(to_json(d));
    EXPECT_EQ(text, R"({"api_major":1,"identity":"com.mirtoll.quorvane","app_instance_id":")" +
                        kId + R"(","socket":"/run/x/quorvane-mcp-)" + kId + "\"}");
    auto back = read_descriptor(*parse_record_text(text));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->socket, d.socket);

    Profile p{kId, std::string(64, 'a'), "com.mirtoll.quorvane", kId, "/d/endpoint.json"};
    const std::string profile = dump_json(to_json(p));
    EXPECT_EQ(profile, R"({"connection_id":")" + kId + R"(","token":")" + std::string(64, 'a') +
                           R"(","identity":"com.mirtoll.quorvane","store_epoch":")" + kId +
                           R"(","descriptor":"/d/endpoint.json"})");
    EXPECT_TRUE(read_profile(*parse_record_text(profile)).ok());

    const std::string refused[] = {
        profile.substr(0, profile.size() - 1) + R"(,"x":1})",
        R"({"connection_id":"a","token":"b","identity":"c","store_epoch":"d"})",
        profile.substr(0, profile.size() - 1) + R"(,"token":"b"})",
        profile + " {}",
    };
    for (const auto& t : refused) {
        auto value = parse_record_text(t);
        EXPECT_FALSE(value.ok() && read_profile(*value).ok()) << t;
    }
    EXPECT_FALSE(read_descriptor(
                     *parse_record_text(
                         R"({"api_major":-1,"identity":"i","app_instance_id":"a","socket":"s"})"))
                     .ok());
}

}  // namespace
}  // namespace qv
