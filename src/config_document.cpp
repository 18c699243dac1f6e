#include "config_document.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.hpp"

namespace qv {

namespace {

constexpr const char* kProjects = "projects";
constexpr const char* kGroups = "groups";  // a second name of "projects" on reading
constexpr const char* kServices = "services";
constexpr const char* kDisplay = "display";
constexpr const char* kLastProjectId = "last_project_id";
constexpr const char* kMenuBarNoticeSent = "menu_bar_notice_sent";

Unexpected<std::string> wrong_kind(const Json& found, const char* expected,
                                   std::string_view where) {
    return fail(fmt::format("invalid type: {}, expected {} at `{}`", json_kind(found), expected,
                            where));
}

// --- the configuration's UI fields, by key or by position ---

Status read_projects_field(const Json* v, AppConfig& out) {
    if (v == nullptr) return {};
    auto projects = deserialize_projects(*v);
    if (!projects) return fail(projects.error());
    out.projects = std::move(*projects);
    return {};
}

Status read_services_field(const Json* v, AppConfig& out) {
    if (v == nullptr) return {};
    auto services = deserialize_services(*v);
    if (!services) return fail(services.error());
    out.services = std::move(*services);
    return {};
}

Status read_display_field(const Json* v, AppConfig& out) {
    if (v == nullptr) return {};
    auto display = deserialize_display_prefs(*v);
    if (!display) return fail("`display`: " + display.error());
    out.display = std::move(*display);
    return {};
}

Status read_last_project_field(const Json* v, AppConfig& out) {
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return wrong_kind(*v, "a string or null", kLastProjectId);
    out.last_project_id = v->get<std::string>();
    return {};
}

Status read_notice_field(const Json* v, AppConfig& out) {
    if (v == nullptr) return {};
    if (!v->is_boolean()) return wrong_kind(*v, "a boolean", kMenuBarNoticeSent);
    out.menu_bar_notice_sent = v->get<bool>();
    return {};
}

// The five fields in declaration order; a null pointer is an absent field.
Result<AppConfig> read_app_config_fields(const std::array<const Json*, 5>& fields) {
    using Step = Status (*)(const Json*, AppConfig&);
    static constexpr Step kSteps[] = {read_projects_field, read_services_field, read_display_field,
                                      read_last_project_field, read_notice_field};
    AppConfig config;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (auto st = kSteps[i](fields[i], config); !st) return fail(std::move(st.error()));
    }
    return config;
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// --- native section ---

bool is_hex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool is_uuid_string(const Json* v) {
    return v != nullptr && v->is_string() && is_uuid_text(v->get_ref<const std::string&>());
}

bool is_i64(const Json* v) {
    if (v == nullptr || !v->is_number_integer()) return false;
    if (v->is_number_unsigned())
        return v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return true;
}

Status check_receipt_result(const Json* result) {
    if (result == nullptr || !result->is_object()) return fail("receipt `result` is not an object");
    if (!is_uuid_string(member(*result, "project_id")))
        return fail("receipt `result.project_id` is not a UUID text");
    const Json* services = member(*result, "services");
    if (services == nullptr || !services->is_array())
        return fail("receipt `result.services` is not an array");
    for (const auto& service : *services) {
        if (!service.is_object() || !is_uuid_string(member(service, "id")))
            return fail("receipt `result.services` holds an element without a UUID `id`");
    }
    return {};
}

// A creation receipt's identity: (connection_id, request_key) as written.
using ReceiptKey = std::pair<std::string, std::string>;

Result<uint32_t> read_schema_version(const Json* v) {
    if (v == nullptr) return fail("missing field `schema_version` of the native section");
    if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        return wrong_kind(*v, "an unsigned 32-bit integer", "schema_version");
    return static_cast<uint32_t>(v->get<uint64_t>());
}

Status read_native_text(const Json* v, const char* key, std::string& out) {
    if (v == nullptr) return fail(fmt::format("missing field `{}` of the native section", key));
    if (!v->is_string()) return wrong_kind(*v, "a string", key);
    out = v->get<std::string>();
    return {};
}

Status read_receipts(const Json* v, std::vector<Json>& out) {
    if (v == nullptr) return fail("missing field `creation_receipts` of the native section");
    if (!v->is_array()) return wrong_kind(*v, "an array", "creation_receipts");
    out.assign(v->begin(), v->end());
    return {};
}

Status read_created_projects(const Json* v, std::map<std::string, std::string>& out) {
    if (v == nullptr) return fail("missing field `created_projects` of the native section");
    if (!v->is_object()) return wrong_kind(*v, "an object", "created_projects");
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_string()) return wrong_kind(*it, "a string", "created_projects");
        out.emplace(it.key(), it->get<std::string>());
    }
    return {};
}

// The five members by key (exactly these five) or as an array of exactly five values.
Result<std::array<const Json*, 5>> native_members(const Json& value) {
    static constexpr const char* kKeys[] = {"schema_version", "store_epoch", "revision",
                                            "creation_receipts", "created_projects"};
    std::array<const Json*, 5> members{};
    if (value.is_array()) {
        if (value.size() != 5)
            return fail(fmt::format("invalid length {}, expected 5 values for the native section",
                                    value.size()));
        for (size_t i = 0; i < 5; ++i) members[i] = &value[i];
        return members;
    }
    if (!value.is_object()) return wrong_kind(value, "an object", kNativeKey);
    for (size_t i = 0; i < 5; ++i) members[i] = member(value, kKeys[i]);
    for (auto it = value.begin(); it != value.end(); ++it) {
        bool known = false;
        for (const char* key : kKeys) known = known || it.key() == key;
        if (!known) return fail(fmt::format("unknown field `{}` of the native section", it.key()));
    }
    return members;
}

Status check_native(const Native& native) {
    if (native.schema_version != kNativeSchemaVersion)
        return fail(fmt::format("unsupported schema_version {}", native.schema_version));
    if (!is_uuid_text(native.store_epoch)) return fail("store_epoch is not a UUID text");
    if (!parse_revision_text(native.revision))
        return fail("revision is not the canonical decimal text of an unsigned 64-bit number");
    if (auto st = check_creation_receipts(native.creation_receipts); !st) return st;
    for (const auto& [project, connection] : native.created_projects) {
        if (!is_uuid_text(project) || !is_uuid_text(connection))
            return fail("created_projects holds an entry that is not a pair of UUID texts");
    }
    return {};
}

template <class J>
J last_project_json(const AppConfig& config) {
    return config.last_project_id ? J(*config.last_project_id) : J(nullptr);
}

}  // namespace

// --- reading ---

Result<AppConfig> read_app_config(const Json& value) {
    if (!value.is_object()) return wrong_kind(value, "an object", "config");
    const Json* projects = member(value, kProjects);
    const Json* groups = member(value, kGroups);
    if (projects != nullptr && groups != nullptr)
        return fail("duplicate field `projects` (also given as `groups`)");
    return read_app_config_fields({projects != nullptr ? projects : groups,
                                   member(value, kServices), member(value, kDisplay),
                                   member(value, kLastProjectId),
                                   member(value, kMenuBarNoticeSent)});
}

Result<AppConfig> read_config_argument(const Json& value) {
    if (!value.is_array()) return read_app_config(value);
    if (value.size() > 5)
        return fail(fmt::format("invalid length {}, expected at most 5 values", value.size()));
    std::array<const Json*, 5> fields{};
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return read_app_config_fields(fields);
}

Result<Native> read_native_section(const Json& value) {
    auto members = native_members(value);
    if (!members) return fail(members.error());
    const auto& m = *members;
    Native native;
    auto version = read_schema_version(m[0]);
    if (!version) return fail(version.error());
    native.schema_version = *version;
    Status st = read_native_text(m[1], "store_epoch", native.store_epoch);
    if (st) st = read_native_text(m[2], "revision", native.revision);
    if (st) st = read_receipts(m[3], native.creation_receipts);
    if (st) st = read_created_projects(m[4], native.created_projects);
    if (st) st = check_native(native);
    if (!st) return fail(std::move(st.error()));
    return native;
}

Result<ConfigDocument> parse_config_document(const Json& document) {
    if (!document.is_object()) return wrong_kind(document, "an object", "config.json");
    // read_app_config skips the native member like any other unknown key.
    auto config = read_app_config(document);
    if (!config) return fail(config.error());
    const Json* native_value = member(document, kNativeKey.data());
    if (native_value == nullptr) return ConfigDocument{std::move(*config), new_native_section()};
    auto native = read_native_section(*native_value);
    if (!native) return fail("`_quorvane_native`: " + native.error());
    return ConfigDocument{std::move(*config), std::move(*native)};
}

Result<ConfigDocument> read_config_document(std::string_view text) {
    JsonReadOptions options;
    options.duplicates = DuplicateKeys::KeepLast;
    options.max_depth = kMaxConfigNesting;
    options.refuse_bom = true;
    auto value = parse_json(text, options);
    if (!value) return fail(value.error());
    return parse_config_document(*value);
}

Native new_native_section() {
    Native native;
    native.store_epoch = uuid_v4();
    return native;
}

std::optional<uint64_t> parse_revision_text(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Status check_creation_receipt(const Json& receipt) {
    if (!receipt.is_object()) return wrong_kind(receipt, "an object", "creation_receipts");
    if (!is_uuid_string(member(receipt, "connection_id")))
        return fail("receipt `connection_id` is not a UUID text");
    if (!is_uuid_string(member(receipt, "request_key")))
        return fail("receipt `request_key` is not a UUID text");
    if (!is_i64(member(receipt, "created_at")))
        return fail("receipt `created_at` is not a signed 64-bit integer");
    const Json* digest = member(receipt, "digest");
    if (digest == nullptr || !digest->is_string() || !is_hex64(digest->get_ref<const std::string&>()))
        return fail("receipt `digest` is not 64 hexadecimal digits");
    return check_receipt_result(member(receipt, "result"));
}

Status check_creation_receipts(const std::vector<Json>& receipts) {
    size_t size = compact_json_size(receipts);
    if (size > kMaxCreationReceiptsBytes)
        return fail(fmt::format("creation_receipts take {} bytes, more than {}", size,
                                kMaxCreationReceiptsBytes));
    std::set<ReceiptKey> seen;
    std::unordered_map<std::string, size_t> per_connection;
    for (size_t i = 0; i < receipts.size(); ++i) {
        if (auto st = check_creation_receipt(receipts[i]); !st)
            return fail(fmt::format("creation receipt {}: {}", i, st.error()));
        const auto& connection = receipts[i]["connection_id"].get_ref<const std::string&>();
        const auto& request = receipts[i]["request_key"].get_ref<const std::string&>();
        if (!seen.emplace(connection, request).second)
            return fail(fmt::format("creation receipt {} repeats a connection and request key", i));
        if (++per_connection[connection] > kMaxReceiptsPerConnection)
            return fail(fmt::format("creation receipt {} is connection {}'s {}th", i, connection,
                                    per_connection[connection]));
    }
    return {};
}

size_t compact_json_size(const std::vector<Json>& values) {
    // "[" + elements joined by "," + "]", without building the whole text at once.
    size_t size = 2 + (values.empty() ? 0 : values.size() - 1);
    for (const auto& v : values) size += dump_json(v).size();
    return size;
}

// --- writing ---

Json config_value(const AppConfig& config) {
    Json projects = Json::array();
    for (const auto& p : config.projects) projects.push_back(project_value(p));
    Json services = Json::array();
    for (const auto& s : config.services) services.push_back(service_value(s));
    Json value = Json::object();
    value[kProjects] = std::move(projects);
    value[kServices] = std::move(services);
    value[kDisplay] = display_prefs_value(config.display);
    value[kLastProjectId] = last_project_json<Json>(config);
    value[kMenuBarNoticeSent] = config.menu_bar_notice_sent;
    return value;
}

Json native_section_value(const Native& native) {
    Json created = Json::object();
    for (const auto& [project, connection] : native.created_projects) created[project] = connection;
    Json value = Json::object();
    value["schema_version"] = native.schema_version;
    value["store_epoch"] = native.store_epoch;
    value["revision"] = native.revision;
    value["creation_receipts"] = Json(native.creation_receipts);
    value["created_projects"] = std::move(created);
    return value;
}

Result<std::string> render_config_document(const AppConfig& config, const Native& native) {
    Json document = config_value(config);
    document[std::string(kNativeKey)] = native_section_value(native);
    try {
        return document.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& ex) {
        return fail(ex.what());
    }
}

OrderedJson app_config_record(const AppConfig& config) {
    OrderedJson projects = OrderedJson::array();
    for (const auto& p : config.projects) projects.push_back(project_record(p));
    OrderedJson services = OrderedJson::array();
    for (const auto& s : config.services) services.push_back(service_record(s));
    OrderedJson record = OrderedJson::object();
    record[kProjects] = std::move(projects);
    record[kServices] = std::move(services);
    record[kDisplay] = display_prefs_record(config.display);
    record[kLastProjectId] = last_project_json<OrderedJson>(config);
    record[kMenuBarNoticeSent] = config.menu_bar_notice_sent;
    return record;
}

void serialize_app_config(const AppConfig& config, std::string& out) {
    out += dump_json(app_config_record(config));
}

ConfigSnapshot make_config_snapshot(const AppConfig& config, const Native& native) {
    Json value = config_value(config);
    value.erase(kMenuBarNoticeSent);
    return {std::move(value), native.store_epoch, native.revision};
}

Json config_snapshot_value(const ConfigSnapshot& snapshot) {
    Json value = Json::object();
    value["config"] = snapshot.config;
    value["store_epoch"] = snapshot.store_epoch;
    value["revision"] = snapshot.revision;
    return value;
}

}  // namespace qv
