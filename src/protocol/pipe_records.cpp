#include "protocol/pipe_records.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "common/crypto.hpp"

namespace qv {

namespace {

// An object holding exactly these keys (the reader already refused repeated ones).
Status exact_keys(const Json& value, std::initializer_list<const char*> keys) {
    if (!value.is_object()) return fail("not a JSON object");
    for (const char* key : keys)
        if (!value.contains(key)) return fail(std::string("missing key \"") + key + "\"");
    if (value.size() != keys.size()) return fail("unknown key");
    return {};
}

Result<std::string> text_member(const Json& value, const char* key) {
    const Json& v = value.at(key);
    if (!v.is_string()) return fail(std::string("\"") + key + "\" is not a string");
    return v.get<std::string>();
}

// A JSON integer from 0 to 2^32 - 1: no fraction, no exponent, no sign.
Result<uint32_t> u32_member(const Json& value, const char* key) {
    const Json& v = value.at(key);
    if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
        return static_cast<uint32_t>(v.get<uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0) return 0u;
    return fail(std::string("\"") + key + "\" is not an unsigned 32-bit integer");
}

}  // namespace

std::string socket_file_name(std::string_view uuid) {
    return std::string(kSocketNamePrefix) + std::string(uuid);
}

bool socket_path_usable(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::string_view name = path.substr(path.rfind('/') + 1);
    std::string_view prefix = kSocketNamePrefix;
    if (name.substr(0, prefix.size()) != prefix) return false;
    return is_canonical_uuid(name.substr(prefix.size()));
}

Result<Json> parse_record_text(std::string_view text) {
    JsonReadOptions options;
    options.duplicates = DuplicateKeys::Refuse;
    return parse_json(text, options);
}

// ----- Request ---------------------------------------------------------------------------------

Result<Request> read_request(const Json& value) {
    if (auto st = exact_keys(value, {"api_major", "id", "connection_id", "token", "store_epoch",
                                     "method", "arguments"});
        !st)
        return fail(st.error());
    Request r;
    auto api = u32_member(value, "api_major");
    if (!api) return fail(api.error());
    r.api_major = *api;
    struct Text {
        const char* key;
        std::string* into;
    };
    for (const Text& t :
         {Text{"id", &r.id}, Text{"connection_id", &r.connection_id}, Text{"token", &r.token},
          Text{"store_epoch", &r.store_epoch}, Text{"method", &r.method}}) {
        auto text = text_member(value, t.key);
        if (!text) return fail(text.error());
        *t.into = std::move(*text);
    }
    r.arguments = value.at("arguments");
    return r;
}

Result<Request> parse_request_line(std::string_view line) {
    auto value = parse_record_text(line);
    if (!value) return fail(value.error());
    return read_request(*value);
}

std::optional<std::string> request_line(const Request& r) {
    std::string out;
    out.reserve(256);
    out += "{\"api_major\":" + std::to_string(r.api_major);
    out += ",\"id\":" + json_quote(r.id);
    out += ",\"connection_id\":" + json_quote(r.connection_id);
    out += ",\"token\":" + json_quote(r.token);
    out += ",\"store_epoch\":" + json_quote(r.store_epoch);
    out += ",\"method\":" + json_quote(r.method);
    out += ",\"arguments\":" + dump_json(r.arguments);
    out += '}';
    if (out.size() > kRequestLineLimit) return std::nullopt;
    out += '\n';
    return out;
}

// ----- Reply -----------------------------------------------------------------------------------

Result<Reply> read_reply(const Json& value) {
    if (auto st = exact_keys(value, {"api_major", "id", "result"}); !st) return fail(st.error());
    Reply r;
    auto api = u32_member(value, "api_major");
    if (!api) return fail(api.error());
    r.api_major = *api;
    auto id = text_member(value, "id");
    if (!id) return fail(id.error());
    r.id = std::move(*id);
    r.result = value.at("result");
    return r;
}

Result<Reply> parse_reply_line(std::string_view line) {
    auto value = parse_record_text(line);
    if (!value) return fail(value.error());
    return read_reply(*value);
}

std::optional<std::string> reply_line(std::string_view id, const Json& result) {
    std::string out;
    out.reserve(128);
    out += "{\"api_major\":1,\"id\":";
    out += json_quote(id);
    out += ",\"result\":";
    out += dump_json(result);
    out += '}';
    if (out.size() > kReplyLineLimit) return std::nullopt;
    out += '\n';
    return out;
}

// ----- Line framing ----------------------------------------------------------------------------

size_t LineCollector::next_read_size() const {
    return std::min(kLineReadBuffer, limit_ - collected_.size() + 1);
}

LineCollector::Step LineCollector::add(std::string_view bytes) {
    size_t lf = bytes.find('\n');
    if (lf != std::string_view::npos) {
        collected_.append(bytes.substr(0, lf));
        // Only reachable when the caller read more than next_read_size() allowed.
        if (collected_.size() > limit_) return Step::TooLong;
        return Step::Complete;
    }
    collected_.append(bytes);
    return collected_.size() > limit_ ? Step::TooLong : Step::NeedMore;
}

Result<std::string, LineFailure> read_limited_line(const ReadSome& read_some, size_t limit) {
    LineCollector collector(limit);
    char buffer[kLineReadBuffer];
    for (;;) {
        auto n = read_some(buffer, collector.next_read_size());
        if (!n) return fail_with(LineFailure::ReadError);
        if (*n == 0) return fail_with(LineFailure::EndOfStream);
        switch (collector.add(std::string_view(buffer, *n))) {
            case LineCollector::Step::Complete:
                return collector.take_line();
            case LineCollector::Step::TooLong:
                return fail_with(LineFailure::TooLong);
            case LineCollector::Step::NeedMore:
                break;
        }
    }
}

// ----- Descriptor and profile ------------------------------------------------------------------

OrderedJson to_json(const Descriptor& d) {
    OrderedJson out = OrderedJson::object();
    out["api_major"] = d.api_major;
    out["identity"] = d.identity;
    out["app_instance_id"] = d.app_instance_id;
    out["socket"] = d.socket;
    return out;
}

Result<Descriptor> read_descriptor(const Json& value) {
    if (auto st = exact_keys(value, {"api_major", "identity", "app_instance_id", "socket"}); !st)
        return fail(st.error());
    Descriptor d;
    auto api = u32_member(value, "api_major");
    if (!api) return fail(api.error());
    d.api_major = *api;
    auto identity = text_member(value, "identity");
    auto instance = text_member(value, "app_instance_id");
    auto socket = text_member(value, "socket");
    if (!identity) return fail(identity.error());
    if (!instance) return fail(instance.error());
    if (!socket) return fail(socket.error());
    d.identity = std::move(*identity);
    d.app_instance_id = std::move(*instance);
    d.socket = std::move(*socket);
    return d;
}

OrderedJson to_json(const Profile& p) {
    OrderedJson out = OrderedJson::object();
    out["connection_id"] = p.connection_id;
    out["token"] = p.token;
    out["identity"] = p.identity;
    out["store_epoch"] = p.store_epoch;
    out["descriptor"] = p.descriptor;
    return out;
}

Result<Profile> read_profile(const Json& value) {
    if (auto st =
            exact_keys(value, {"connection_id", "token", "identity", "store_epoch", "descriptor"});
        !st)
        return fail(st.error());
    Profile p;
    struct Text {
        const char* key;
        std::string* into;
    };
    for (const Text& t : {Text{"connection_id", &p.connection_id}, Text{"token", &p.token},
                          Text{"identity", &p.identity}, Text{"store_epoch", &p.store_epoch},
                          Text{"descriptor", &p.descriptor}}) {
        auto text = text_member(value, t.key);
        if (!text) return fail(text.error());
        *t.into = std::move(*text);
    }
    return p;
}

}  // namespace qv
