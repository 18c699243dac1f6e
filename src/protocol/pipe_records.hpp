#pragma once
// The agent socket's wire: one request line from the client, at most one reply line back, one
// exchange per connection. The records, their strict readers and exact writers, the bounded line
// reader, the socket's name, and the two small files a client reads to find and use the socket
// (the endpoint descriptor and the connection profile). Compiled into both the desktop program
// and the bridge, so both ends are built from the same definitions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

inline constexpr uint32_t kApiMajor = 1;
// Bytes before the line feed; a line of exactly the limit is allowed.
inline constexpr size_t kRequestLineLimit = 0x80000;
inline constexpr size_t kReplyLineLimit = 0x40000;
inline constexpr size_t kLineReadBuffer = 4096;
inline constexpr const char* kSocketNamePrefix = "quorvane-mcp-";

// "quorvane-mcp-" + the UUID.
std::string socket_file_name(std::string_view uuid);
// A client uses a socket path only when it is absolute and its file name is the prefix followed
// by a canonical UUID: any other spelling is refused without connecting.
bool socket_path_usable(std::string_view path);

// ----- Records -------------------------------------------------------------------------------

struct Request {
    uint32_t api_major = kApiMajor;
    std::string id;
    std::string connection_id;
    std::string token;
    std::string store_epoch;
    std::string method;
    Json arguments = Json::object();
};

// Exactly the seven keys, each once; api_major an integer 0..4294967295; the five texts any
// string; arguments any value.
Result<Request> read_request(const Json& value);
// One line (without its line feed): one JSON value with only JSON white space around it, no key
// repeated anywhere, valid UTF-8.
Result<Request> parse_request_line(std::string_view line);
// The client's line with its line feed, members in declaration order; none when the text
// exceeds the request limit.
std::optional<std::string> request_line(const Request& request);

struct Reply {
    uint32_t api_major = kApiMajor;
    std::string id;
    Json result;
};

Result<Reply> read_reply(const Json& value);
Result<Reply> parse_reply_line(std::string_view line);
// {"api_major":1,"id":<id>,"result":<envelope>} and a line feed, assembled member by member;
// none when the text exceeds the reply limit.
std::optional<std::string> reply_line(std::string_view id, const Json& result);

// ----- Line framing ----------------------------------------------------------------------------

// Collects one line from successive reads. Each read asks for at most one byte more than the
// remaining allowance, so no more than limit + 1 bytes are ever held and a line of exactly the
// limit is accepted even when its line feed arrives in a later read.
class LineCollector {
  public:
    enum class Step { NeedMore, Complete, TooLong };

    explicit LineCollector(size_t limit) : limit_(limit) {}
    // How many bytes the next read may ask for.
    size_t next_read_size() const;
    // The bytes one read returned (never empty: an empty read is the end of the stream). Bytes
    // after the first line feed are discarded.
    Step add(std::string_view bytes);
    // The line without its line feed, once add() said Complete.
    std::string take_line() { return std::move(collected_); }

  private:
    size_t limit_;
    std::string collected_;
};

enum class LineFailure { EndOfStream, TooLong, ReadError };

// One read: the number of bytes placed in the buffer, 0 at the end of the stream, or an error.
using ReadSome = std::function<Result<size_t>(char* buffer, size_t size)>;
// Reads one line through read_some. Sets no deadline: the caller bounds it in time.
Result<std::string, LineFailure> read_limited_line(const ReadSome& read_some, size_t limit);

// ----- Files a client reads ------------------------------------------------------------------

// endpoint.json: how to reach the socket of the current listening period.
struct Descriptor {
    uint32_t api_major = kApiMajor;
    std::string identity;
    std::string app_instance_id;
    std::string socket;  // absolute path of the socket file
};

OrderedJson to_json(const Descriptor& descriptor);
// Exactly the four keys; api_major an unsigned 32-bit integer.
Result<Descriptor> read_descriptor(const Json& value);

// <connection id>.json: what the bridge sends with every request of one connection.
struct Profile {
    std::string connection_id;
    std::string token;
    std::string identity;
    std::string store_epoch;
    std::string descriptor;  // absolute path of endpoint.json
};

OrderedJson to_json(const Profile& profile);
// Exactly the five keys, all strings.
Result<Profile> read_profile(const Json& value);

// The strict reading every record of these files and of the wire gets: no repeated key
// anywhere, nothing after the value.
Result<Json> parse_record_text(std::string_view text);

}  // namespace qv
