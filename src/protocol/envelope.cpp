#include "protocol/envelope.hpp"

#include <fmt/format.h>

#include <array>

#include "common/clock.hpp"

namespace qv {

namespace {

struct CodeRow {
    std::string_view code;
    std::string_view message;  // empty: the shared message
    bool retryable;
};

constexpr std::array<CodeRow, 21> kCodes{{
    {"unauthorized",
     "This connection is not authorized. Copy the current connection text from Options → MCP.",
     false},
    {"not-found-or-not-authorized", "", false},
    {"invalid-argument", "", false},
    {"name-conflict", "", false},
    {"state-changed", "State changed. Read current definitions/status before a new request.", true},
    {"stale-cursor", "", false},
    {"preview-expired", "", false},
    {"request-conflict", "", false},
    {"request-expired", "", false},
    {"capacity-exceeded", "", false},
    {"save-failed", "", true},
    {"config-recovery-required",
     "Save the recovered configuration in Quorvane before modifying definitions.", false},
    {"config-external-change", "Configuration changed outside Quorvane. Restart to reload it.",
     false},
    {"outcome-unknown",
     "Read current state before retrying. For creation, reuse the original request key.", false},
    {"app-unavailable", "Open Quorvane and enable MCP for this connection.", true},
    {"incompatible-version", "", false},
    {"unsupported-platform", "", false},
    {"timeout", "", true},
    {"unavailable", "", false},
    {"not-found", "", false},
    {"not-owned", "This service belongs to an external process. Control it directly in Quorvane.",
     false},
}};

const CodeRow* find_code(std::string_view code) {
    for (const CodeRow& row : kCodes)
        if (row.code == code) return &row;
    return nullptr;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (eras of 146,097 days).
struct CivilDate {
    int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

}  // namespace

const std::vector<std::string_view>& error_codes() {
    static const std::vector<std::string_view> codes = [] {
        std::vector<std::string_view> out;
        for (const CodeRow& row : kCodes) out.push_back(row.code);
        return out;
    }();
    return codes;
}

std::string_view error_message(std::string_view code) {
    const CodeRow* row = find_code(code);
    if (!row || row->message.empty()) return kSharedErrorMessage;
    return row->message;
}

bool error_retryable(std::string_view code) {
    const CodeRow* row = find_code(code);
    return row && row->retryable;
}

std::string utc_timestamp(int64_t wall_ms) {
    const int64_t seconds = wall_ms < 0 ? 0 : wall_ms / 1000;
    const int64_t days = seconds / 86400;
    const int64_t of_day = seconds % 86400;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                       of_day / 3600, (of_day % 3600) / 60, of_day % 60);
}

std::string utc_timestamp() {
    return utc_timestamp(system_clock()->wall_ms());
}

Json failure_envelope(std::string_view code, int64_t wall_ms) {
    Json error = Json::object();
    error["code"] = std::string(code);
    error["message"] = std::string(error_message(code));
    error["retryable"] = error_retryable(code);
    Json envelope = Json::object();
    envelope["app_instance_id"] = nullptr;
    envelope["config_revision"] = nullptr;
    envelope["error"] = std::move(error);
    envelope["observed_at"] = utc_timestamp(wall_ms);
    envelope["ok"] = false;
    envelope["schema_version"] = 1;
    envelope["store_epoch"] = nullptr;
    return envelope;
}

Json failure_envelope(std::string_view code) {
    return failure_envelope(code, system_clock()->wall_ms());
}

bool envelope_ok(const Json& envelope) {
    if (!envelope.is_object()) return false;
    auto it = envelope.find("ok");
    return it != envelope.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace qv
