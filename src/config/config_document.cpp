#include "config/config_document.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>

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
    return fail(
        fmt::format("invalid type: {}, expected {} at `{}`", json_kind(found), expected, where));
}

// --- the configuration's UI fields, by key or by position ---

Status read_projects_field(const Json* v, AppConfig& out) {
    if (v == nullptr) return {};
    auto projects = read_projects(*v);
    if (!projects) return fail(projects.error());
    out.projects = std::move(*projects);
    return {};
}

Status read_services_field(const Json* v, AppConfig& out) {
    if (v == nullptr) return {};
    auto services = read_services(*v);
    if (!services) return fail(services.error());
    out.services = std::move(*services);
    return {};
}

Status read_display_field(const Json* v, AppConfig& out) {
    if (v == nullptr) return {};
    auto display = read_display_prefs(*v);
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

// J is Json or const Json: the readers below move out of a value they may take apart.
template <class J>
J* member(J& object, const char* key) {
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
using ReceiptKey = std::pair<std::string_view, std::string_view>;

Result<uint32_t> read_schema_version(const Json* v) {
    if (v == nullptr) return fail("missing field `schema_version` of the native section");
    // A value built in memory holds small integers as signed; text gives them unsigned.
    bool fits = v->is_number_unsigned()
                    ? v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                    : v->is_number_integer() && v->get<int64_t>() >= 0 &&
                          v->get<int64_t>() <= std::numeric_limits<uint32_t>::max();
    if (!fits) return wrong_kind(*v, "an unsigned 32-bit integer", "schema_version");
    return static_cast<uint32_t>(v->get<int64_t>());
}

Status read_native_text(const Json* v, const char* key, std::string& out) {
    if (v == nullptr) return fail(fmt::format("missing field `{}` of the native section", key));
    if (!v->is_string()) return wrong_kind(*v, "a string", key);
    out = v->get<std::string>();
    return {};
}

// From a value the reader may take apart (J = Json), the receipts are moved instead of
// copied: they can reach 2 MiB.
template <class J>
Status read_receipts(J* v, std::vector<Json>& out) {
    if (v == nullptr) return fail("missing field `creation_receipts` of the native section");
    if (!v->is_array()) return wrong_kind(*v, "an array", "creation_receipts");
    if constexpr (std::is_const_v<J>) {
        out.assign(v->begin(), v->end());
    } else {
        auto& items = v->template get_ref<Json::array_t&>();
        out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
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
template <class J>
Result<std::array<J*, 5>> native_members(J& value) {
    static constexpr const char* kKeys[] = {"schema_version", "store_epoch", "revision",
                                            "creation_receipts", "created_projects"};
    std::array<J*, 5> members{};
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

// Counts the bytes of JSON text instead of keeping them.
struct CountingOutput : nlohmann::detail::output_adapter_protocol<char> {
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += length; }
    size_t count = 0;
};

// The length of a value's text as the library writes it, by the library's writer.
size_t written_size(const Json& value) {
    auto counter = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<Json> writer(counter, ' ', Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return counter->count;
}

// A string's quoted, escaped length; none when it holds non-ASCII bytes, whose length the
// library's writer decides (invalid UTF-8 is replaced there).
std::optional<size_t> ascii_string_size(const std::string& text) {
    size_t size = 2;
    for (unsigned char c : text) {
        if (c >= 0x80) return std::nullopt;
        bool short_escape =
            c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        size += short_escape ? 2 : c < 0x20 ? 6 : 1;
    }
    return size;
}

size_t decimal_digits(uint64_t value) {
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The length of compact text of a value without writing it: strings of plain ASCII and
// integers, the bulk of receipts, are counted here; the rest by the library's writer.
size_t compact_size(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
            for (auto it = value.begin(); it != value.end(); ++it) {
                auto key = ascii_string_size(it.key());
                size += (key ? *key : written_size(Json(it.key()))) + 1 + compact_size(*it);
            }
            return size;
        }
        case Json::value_t::array: {
            size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
            for (const auto& item : value) size += compact_size(item);
            return size;
        }
        case Json::value_t::string: {
            auto size = ascii_string_size(value.get_ref<const std::string&>());
            return size ? *size : written_size(value);
        }
        case Json::value_t::number_unsigned:
            return decimal_digits(value.get<uint64_t>());
        case Json::value_t::number_integer: {
            int64_t n = value.get<int64_t>();
            if (n >= 0) return decimal_digits(static_cast<uint64_t>(n));
            return 1 + decimal_digits(0 - static_cast<uint64_t>(n));
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? 4 : 5;
        case Json::value_t::null:
            return 4;
        default:
            return written_size(value);
    }
}

// Indented JSON text (two spaces a level, ": " after keys) written piece by piece; values are
// written by the library's own writer, so the whole text matches a dump of one value tree.
// Refuses text it cannot encode (invalid UTF-8) by throwing Json::exception.
class IndentedWriter {
  public:
    explicit IndentedWriter(std::string& out)
        : out_(out),
          writer_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::strict) {
    }

    void open_object() { open('{'); }
    void close_object() { close('}'); }

    // Keys given here are plain ASCII names that need no escaping, in byte order.
    void key(std::string_view name) {
        next_item();
        out_ += '"';
        out_ += name;
        out_ += "\": ";
    }

    void member(std::string_view name, const Json& value) {
        key(name);
        writer_.dump(value, true, false, kStep, depth_ * kStep);
    }

    // An array of values, written as a dump of the array would write it.
    void array(const std::vector<Json>& items) {
        open('[');
        for (const auto& item : items) {
            next_item();
            writer_.dump(item, true, false, kStep, depth_ * kStep);
        }
        close(']');
    }

  private:
    static constexpr unsigned kStep = 2;

    void open(char bracket) {
        out_ += bracket;
        ++depth_;
        first_.push_back(true);
    }

    void close(char bracket) {
        bool empty = first_.back();
        first_.pop_back();
        --depth_;
        if (!empty) {
            out_ += '\n';
            out_.append(depth_ * kStep, ' ');
        }
        out_ += bracket;
    }

    // The separator and indentation before an object member or array element.
    void next_item() {
        out_ += first_.back() ? "\n" : ",\n";
        first_.back() = false;
        out_.append(depth_ * kStep, ' ');
    }

    std::string& out_;
    nlohmann::detail::serializer<Json> writer_;
    unsigned depth_ = 0;
    std::vector<bool> first_;
};

// The configuration in either key order, each record by the writer of that order.
template <class J, class Writer>
J app_config_json(const AppConfig& config, Writer write) {
    J projects = J::array();
    for (const auto& p : config.projects) projects.push_back(write(p));
    J services = J::array();
    for (const auto& s : config.services) services.push_back(write(s));
    J value = J::object();
    value[kProjects] = std::move(projects);
    value[kServices] = std::move(services);
    value[kDisplay] = write(config.display);
    value[kLastProjectId] = optional_value<J>(config.last_project_id);
    value[kMenuBarNoticeSent] = config.menu_bar_notice_sent;
    return value;
}

Json created_projects_value(const Native& native) {
    Json created = Json::object();
    for (const auto& [project, connection] : native.created_projects) created[project] = connection;
    return created;
}

}  // namespace

// --- reading ---

Result<AppConfig> read_app_config(const Json& value) {
    if (!value.is_object()) return wrong_kind(value, "an object", "config");
    const Json* projects = member(value, kProjects);
    const Json* groups = member(value, kGroups);
    if (projects != nullptr && groups != nullptr)
        return fail("duplicate field `projects` (also given as `groups`)");
    return read_app_config_fields(
        {projects != nullptr ? projects : groups, member(value, kServices), member(value, kDisplay),
         member(value, kLastProjectId), member(value, kMenuBarNoticeSent)});
}

Result<AppConfig> read_config_argument(const Json& value) {
    if (!value.is_array()) return read_app_config(value);
    if (value.size() > 5)
        return fail(fmt::format("invalid length {}, expected at most 5 values", value.size()));
    std::array<const Json*, 5> fields{};
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return read_app_config_fields(fields);
}

namespace {

template <class J>
Result<Native> read_native(J& value) {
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

template <class J>
Result<ConfigDocument> parse_document(J& document) {
    if (!document.is_object()) return wrong_kind(document, "an object", "config.json");
    // read_app_config skips the native member like any other unknown key.
    auto config = read_app_config(document);
    if (!config) return fail(config.error());
    J* native_value = member(document, kNativeKey.data());
    if (native_value == nullptr) return ConfigDocument{std::move(*config), new_native_section()};
    auto native = read_native(*native_value);
    if (!native) return fail("`_quorvane_native`: " + native.error());
    return ConfigDocument{std::move(*config), std::move(*native)};
}

}  // namespace

Result<Native> read_native_section(const Json& value) {
    return read_native(value);
}

Result<ConfigDocument> parse_config_document(const Json& document) {
    return parse_document(document);
}

Result<ConfigDocument> parse_config_document(Json&& document) {
    return parse_document(document);
}

Result<ConfigDocument> read_config_document(std::string_view text) {
    JsonReadOptions options;
    options.duplicates = DuplicateKeys::KeepLast;
    options.max_depth = kMaxConfigNesting;
    options.refuse_bom = true;
    auto value = parse_json(text, options);
    if (!value) return fail(value.error());
    return parse_config_document(std::move(*value));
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
    if (digest == nullptr || !digest->is_string() ||
        !is_hex64(digest->get_ref<const std::string&>()))
        return fail("receipt `digest` is not 64 hexadecimal digits");
    return check_receipt_result(member(receipt, "result"));
}

Status check_creation_receipts(const std::vector<Json>& receipts) {
    size_t size = compact_json_size(receipts);
    if (size > kMaxCreationReceiptsBytes)
        return fail(fmt::format("creation_receipts take {} bytes, more than {}", size,
                                kMaxCreationReceiptsBytes));
    std::set<ReceiptKey> seen;
    std::unordered_map<std::string_view, size_t> per_connection;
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
    // "[" + the elements joined by "," + "]".
    size_t size = 2 + (values.empty() ? 0 : values.size() - 1);
    for (const auto& v : values) size += compact_size(v);
    return size;
}

// --- writing ---

Json to_document(const AppConfig& config) {
    return app_config_json<Json>(config, [](const auto& record) { return to_document(record); });
}

Json to_document(const Native& native) {
    Json value = Json::object();
    value["schema_version"] = native.schema_version;
    value["store_epoch"] = native.store_epoch;
    value["revision"] = native.revision;
    value["creation_receipts"] = Json(native.creation_receipts);
    value["created_projects"] = created_projects_value(native);
    return value;
}

Result<std::string> render_config_document(const AppConfig& config, const Native& native) {
    // Written member by member in the layout a dump of the whole value tree would give, so
    // the receipts are written where they are instead of being copied into one tree first.
    Json ui = to_document(config);
    std::string out;
    try {
        IndentedWriter w(out);
        w.open_object();
        w.key(kNativeKey);
        w.open_object();
        w.member("created_projects", created_projects_value(native));
        w.key("creation_receipts");
        w.array(native.creation_receipts);
        w.member("revision", Json(native.revision));
        w.member("schema_version", Json(native.schema_version));
        w.member("store_epoch", Json(native.store_epoch));
        w.close_object();
        for (auto it = ui.begin(); it != ui.end(); ++it) w.member(it.key(), *it);
        w.close_object();
    } catch (const Json::exception& ex) {
        return fail(ex.what());
    }
    return out;
}

OrderedJson to_json(const AppConfig& config) {
    return app_config_json<OrderedJson>(config, [](const auto& record) { return to_json(record); });
}

void append_json(const AppConfig& config, std::string& out) {
    out += dump_json(to_json(config));
}

ConfigSnapshot make_config_snapshot(const AppConfig& config, const Native& native) {
    Json value = to_document(config);
    value.erase(kMenuBarNoticeSent);
    return {std::move(value), native.store_epoch, native.revision};
}

Json to_document(const ConfigSnapshot& snapshot) {
    Json value = Json::object();
    value["config"] = snapshot.config;
    value["store_epoch"] = snapshot.store_epoch;
    value["revision"] = snapshot.revision;
    return value;
}

OrderedJson to_json(const ConfigSnapshot& snapshot) {
    OrderedJson out = OrderedJson::object();
    out["config"] = OrderedJson(snapshot.config);
    out["store_epoch"] = snapshot.store_epoch;
    out["revision"] = snapshot.revision;
    return out;
}

const Service* find_saved_service(const AppConfig& config, std::string_view service_id) {
    for (const Service& s : config.services)
        if (s.id == service_id) return &s;
    return nullptr;
}

}  // namespace qv
