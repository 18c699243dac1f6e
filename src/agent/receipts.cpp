/*
 * Decides whether a creation request is in time, and whether it repeats one already applied. The
 * request time is parsed to Unix seconds and held against a window around now; the arguments are
 * reduced to a digest that is equal for a preview and its apply. The replay looks up the stored
 * receipt by connection and request key, compares time and digest, and checks that what the
 * receipt names still exists before answering from it. Nothing here keeps state or reads a clock:
 * configuration, receipts and time come from the caller.
 */
#include "agent/receipts.hpp"

#include <algorithm>

#include "agent/access.hpp"
#include "common/error_codes.hpp"

namespace qv {

namespace {

constexpr const char* kRequestConflict = "request-conflict";

// Reads fixed-width decimal digits.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}
    std::optional<int> digits(size_t n) {
        // Checks the whole width before reading, and moves the position only once every digit is
        // good, so a failed read consumes nothing. The int holds up to nine digits; the calls here
        // ask for two or four.
        if (pos_ + n > text_.size()) return std::nullopt;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        pos_ += n;
        return v;
    }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_any(std::string_view set) {
        if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool digit_next() const {
        return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
    }
    // Has no bound check of its own: call it only after digit_next() said true, or done() can no
    // longer become true.
    void skip() { ++pos_; }
    bool done() const { return pos_ == text_.size(); }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

bool leap_year(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table; the parser checks it before asking. February
// has 29 days in 2000 and 28 in 1900.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    y -= m <= 2;
    // An era is 400 years, or 146,097 days. The -399 makes the division round down for the
    // negative year that January of year 0 becomes.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // March 1 is day 0 and January 1 day 306. For 1970-01-01 the year is 1969, era 4, yoe 369 and
    // doe 135,080; 584,388 + 135,080 - 719,468 gives 0.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Null means no such member or no object; a member holding JSON null still gives a pointer. The
// pointer is into the object, which must outlive it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_text(const Json* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool service_exists(const AppConfig& config, const std::string& project_id, const Json& entry) {
    const Json* id = member(entry, "id");
    if (!id || !id->is_string()) return false;
    // The project must match too, so a service since moved to another project counts as gone.
    return std::any_of(config.services.begin(), config.services.end(), [&](const Service& s) {
        return s.id == id->get_ref<const std::string&>() && s.project_id == project_id;
    });
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view text) {
    Cursor c(text);
    auto year = c.digits(4);
    if (!year || !c.take('-')) return std::nullopt;
    auto month = c.digits(2);
    if (!month || *month < 1 || *month > 12 || !c.take('-')) return std::nullopt;
    auto day = c.digits(2);
    if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    if (!c.take_any("Tt ")) return std::nullopt;
    auto hour = c.digits(2);
    if (!hour || *hour > 23 || !c.take(':')) return std::nullopt;
    auto minute = c.digits(2);
    if (!minute || *minute > 59 || !c.take(':')) return std::nullopt;
    auto second = c.digits(2);
    // Second 60 is taken as the first second of the next minute: 23:59:60 gives the same value as
    // 00:00:00 of the next day.
    if (!second || *second > 60) return std::nullopt;
    if (c.take('.')) {
        if (!c.digit_next()) return std::nullopt;
        while (c.digit_next()) c.skip();
    }
    int64_t offset = 0;
    if (!c.take_any("Zz")) {
        // The sign is read before take_any moves past it, as the offset needs it afterwards.
        const char sign = c.peek();
        if (!c.take_any("+-")) return std::nullopt;
        auto oh = c.digits(2);
        if (!oh || *oh > 23 || !c.take(':')) return std::nullopt;
        auto om = c.digits(2);
        if (!om || *om > 59) return std::nullopt;
        offset = (sign == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    }
    if (!c.done()) return std::nullopt;
    const int64_t days = days_from_civil(*year, *month, *day);
    // Local time minus offset is UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

Result<int64_t> parse_request_created_at(const Json& arguments, int64_t now_s) {
    const Json* value = member(arguments, "request_created_at");
    if (!value || !value->is_string()) return fail(kInvalidArgumentText);
    auto at = parse_rfc3339(value->get_ref<const std::string&>());
    if (!at) return fail(kInvalidArgumentText);
    // Negative for a time ahead of the clock. Both limits are inclusive: 300 s ahead and 604,800 s
    // old still pass.
    const int64_t age = now_s - *at;
    if (age < -kRequestClockSkewSeconds) return fail(kInvalidArgumentText);
    if (age > kRequestLifetimeSeconds) return fail("request-expired");
    return *at;
}

Json creation_digest_input(const Json& arguments, std::string_view tool) {
    Json args = arguments.is_object() ? arguments : Json::object();
    // These two differ between a preview and its apply, so leaving them in would give the same
    // request two digests. The request key and time stay in.
    args.erase("mode");
    args.erase("preview_token");
    if (tool == "create_project") {
        // Leaving a default out and writing it must give the same digest. Only a missing member is
        // filled in; an explicit null stays null.
        if (!args.contains("description")) args["description"] = "";
        if (!args.contains("services")) args["services"] = Json::array();
        if (!args.contains("allow_duplicate_name")) args["allow_duplicate_name"] = false;
    }
    Json input = Json::object();
    input["arguments"] = std::move(args);
    input["tool"] = std::string(tool);
    return input;
}

std::string creation_digest(const Json& arguments, std::string_view tool) {
    return sha256_hex_of_json(creation_digest_input(arguments, tool));
}

Result<std::optional<Json>> replay_creation(const Connection& connection, const ConfigState& state,
                                            const Json& arguments,
                                            const std::optional<std::string>& digest) {
    const Json* key = member(arguments, "request_key");
    // An empty optional is no error: it tells the caller there is nothing to replay.
    if (!key || !key->is_string()) return std::optional<Json>();
    const std::string& request_key = key->get_ref<const std::string&>();

    const Json* receipt = nullptr;
    for (const Json& r : state.native.creation_receipts) {
        if (is_text(member(r, "connection_id"), connection.id) &&
            is_text(member(r, "request_key"), request_key)) {
            receipt = &r;
            break;
        }
    }
    if (!receipt) return std::optional<Json>();

    const Json* stored_at = member(*receipt, "request_created_at");
    const Json* asked_at = member(arguments, "request_created_at");
    // A missing time counts as null on both sides. The times are compared as written, not as
    // instants, so "Z" against "+00:00" is a conflict even for the same second.
    const Json stored = stored_at ? *stored_at : Json(nullptr);
    const Json asked = asked_at ? *asked_at : Json(nullptr);
    if (stored != asked) return fail(kRequestConflict);
    if (digest && !is_text(member(*receipt, "digest"), *digest)) return fail(kRequestConflict);

    const Json* result = member(*receipt, "result");
    const Json* project = result ? member(*result, "project_id") : nullptr;
    if (!project || !project->is_string()) return fail(kOutcomeUnknownText);
    const std::string& project_id = project->get_ref<const std::string&>();
    // Visibility comes before existence, so a connection that lost access gets "unauthorized" and
    // learns nothing of whether the project is still there.
    if (!has_metadata_access(connection, state.native, project_id)) return fail("unauthorized");

    const auto& projects = state.config.projects;
    bool present = std::any_of(projects.begin(), projects.end(),
                               [&](const Project& p) { return p.id == project_id; });
    if (!present) return fail(kOutcomeUnknownText);
    // The result is known to exist here, since the project id was read from it. One missing
    // service is enough to refuse the replay.
    if (const Json* services = member(*result, "services"); services && services->is_array()) {
        for (const Json& s : *services)
            if (!service_exists(state.config, project_id, s)) return fail(kOutcomeUnknownText);
    }
    // The mark goes on a copy; the stored receipt stays as it was.
    Json replayed = *result;
    replayed["replayed"] = true;
    return std::optional<Json>(std::move(replayed));
}

void prune_creation_receipts(std::vector<Json>& receipts, int64_t now_s) {
    std::erase_if(receipts, [&](const Json& r) {
        const Json* created = member(r, "created_at");
        if (!created) return true;
        int64_t at = 0;
        // The JSON type keeps unsigned and signed integers apart. The unsigned case is compared
        // with INT64_MAX before the cast, which could otherwise turn a huge time negative.
        if (created->is_number_unsigned()) {
            const uint64_t v = created->get<uint64_t>();
            // Far in the future: kept.
            if (v > static_cast<uint64_t>(INT64_MAX)) return false;
            at = static_cast<int64_t>(v);
        } else if (created->is_number_integer()) {
            at = created->get<int64_t>();
            if (at < 0) return true;
        } else {
            return true;
        }
        // A time ahead of now gives a negative age and is kept; an age of exactly 604,800 s is
        // kept too.
        return now_s - at > kRequestLifetimeSeconds;
    });
}

}  // namespace qv
