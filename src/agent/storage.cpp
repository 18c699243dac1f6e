#include "agent/storage.hpp"

#include <fmt/format.h>

#include <set>

#include "common/crypto.hpp"
#include "common/error_codes.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "protocol/pipe_records.hpp"

namespace qv {

namespace {

Status need_object(const Json& value, const char* what) {
    if (!value.is_object()) return fail(fmt::format("{} is not a JSON object", what));
    return {};
}

// Keys outside `known` refuse the record.
Status only_keys(const Json& value, std::initializer_list<const char*> known, const char* what) {
    for (const auto& [key, _] : value.items()) {
        bool ok = false;
        for (const char* k : known) ok = ok || key == k;
        if (!ok) return fail(fmt::format("unknown key \"{}\" in {}", key, what));
    }
    return {};
}

Result<const Json*> member(const Json& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end()) return fail(fmt::format("missing key \"{}\"", key));
    return &*it;
}

Result<bool> bool_member(const Json& value, const char* key) {
    auto v = member(value, key);
    if (!v) return fail(v.error());
    if (!(*v)->is_boolean()) return fail(fmt::format("\"{}\" is not a boolean", key));
    return (*v)->get<bool>();
}

Result<std::string> text_member(const Json& value, const char* key) {
    auto v = member(value, key);
    if (!v) return fail(v.error());
    if (!(*v)->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
    return (*v)->get<std::string>();
}

Result<uint64_t> u64_member(const Json& value, const char* key) {
    auto v = member(value, key);
    if (!v) return fail(v.error());
    if ((*v)->is_number_unsigned()) return (*v)->get<uint64_t>();
    if ((*v)->is_number_integer() && (*v)->get<int64_t>() == 0) return uint64_t{0};
    return fail(fmt::format("\"{}\" is not an unsigned 64-bit integer", key));
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

Status validate_connection(const Connection& c, const std::string& epoch) {
    if (!is_canonical_uuid(c.id)) return fail("connection id is not a canonical UUID");
    if (c.store_epoch != epoch) return fail("connection store epoch differs from the registry's");
    if (trim_unicode_whitespace(c.label).empty()) return fail("blank label");
    if (utf8_char_count(c.label) > kMaxLabelChars) return fail("label longer than 80 characters");
    if (!is_hex_digest(c.token_hash)) return fail("token_hash is not 64 hex digits");
    if (c.grants.projects.size() > kMaxGrantsPerConnection) return fail("more than 1000 grants");
    if (c.grants.extend_created_projects && !c.grants.create_projects)
        return fail("extend_created_projects without create_projects");
    std::set<std::string> seen;
    for (const Grant& g : c.grants.projects) {
        if (!is_uuid_text(g.project_id)) return fail("grant project_id is not a UUID");
        if (!seen.insert(g.project_id).second) return fail("project granted twice");
        if ((g.runtime || g.definitions || g.add_services) && !g.metadata)
            return fail("grant without metadata");
    }
    return {};
}

}  // namespace

// ----- Writing ---------------------------------------------------------------------------------

OrderedJson to_json(const Grant& g) {
    OrderedJson out = OrderedJson::object();
    out["project_id"] = g.project_id;
    out["metadata"] = g.metadata;
    out["runtime"] = g.runtime;
    out["definitions"] = g.definitions;
    out["add_services"] = g.add_services;
    return out;
}

OrderedJson to_json(const Grants& g) {
    OrderedJson projects = OrderedJson::array();
    for (const Grant& grant : g.projects) projects.push_back(to_json(grant));
    OrderedJson out = OrderedJson::object();
    out["projects"] = std::move(projects);
    out["create_projects"] = g.create_projects;
    out["extend_created_projects"] = g.extend_created_projects;
    return out;
}

OrderedJson to_json(const Connection& c) {
    OrderedJson out = OrderedJson::object();
    out["trusted_local"] = c.trusted_local;
    out["id"] = c.id;
    out["label"] = c.label;
    out["created_at"] = c.created_at;
    out["token_hash"] = c.token_hash;
    out["store_epoch"] = c.store_epoch;
    out["permission_revision"] = c.permission_revision;
    out["grants"] = to_json(c.grants);
    return out;
}

OrderedJson to_json(const Registry& r) {
    OrderedJson connections = OrderedJson::array();
    for (const Connection& c : r.connections) connections.push_back(to_json(c));
    OrderedJson out = OrderedJson::object();
    out["enabled"] = r.enabled;
    out["store_epoch"] = r.store_epoch;
    out["connections"] = std::move(connections);
    return out;
}

// ----- Reading ---------------------------------------------------------------------------------

Result<Grant> read_grant(const Json& value) {
    if (auto st = need_object(value, "grant"); !st) return fail(st.error());
    if (auto st = only_keys(
            value, {"project_id", "metadata", "runtime", "definitions", "add_services"}, "grant");
        !st)
        return fail(st.error());
    Grant g;
    auto id = text_member(value, "project_id");
    if (!id) return fail(id.error());
    g.project_id = std::move(*id);
    struct Flag {
        const char* key;
        bool* into;
    };
    for (const Flag& f :
         {Flag{"metadata", &g.metadata}, Flag{"runtime", &g.runtime},
          Flag{"definitions", &g.definitions}, Flag{"add_services", &g.add_services}}) {
        auto b = bool_member(value, f.key);
        if (!b) return fail(b.error());
        *f.into = *b;
    }
    return g;
}

Result<Grants> read_grants(const Json& value) {
    if (auto st = need_object(value, "grants"); !st) return fail(st.error());
    if (auto st =
            only_keys(value, {"projects", "create_projects", "extend_created_projects"}, "grants");
        !st)
        return fail(st.error());
    Grants g;
    auto projects = member(value, "projects");
    if (!projects) return fail(projects.error());
    if (!(*projects)->is_array()) return fail("\"projects\" is not an array");
    for (const Json& item : **projects) {
        auto grant = read_grant(item);
        if (!grant) return fail(grant.error());
        g.projects.push_back(std::move(*grant));
    }
    auto create = bool_member(value, "create_projects");
    if (!create) return fail(create.error());
    auto extend = bool_member(value, "extend_created_projects");
    if (!extend) return fail(extend.error());
    g.create_projects = *create;
    g.extend_created_projects = *extend;
    return g;
}

Result<Connection> read_connection(const Json& value) {
    if (auto st = need_object(value, "connection"); !st) return fail(st.error());
    Connection c;
    if (value.contains("trusted_local")) {
        auto local = bool_member(value, "trusted_local");
        if (!local) return fail(local.error());
        c.trusted_local = *local;
    }
    struct Text {
        const char* key;
        std::string* into;
    };
    for (const Text& t :
         {Text{"id", &c.id}, Text{"label", &c.label}, Text{"created_at", &c.created_at},
          Text{"token_hash", &c.token_hash}, Text{"store_epoch", &c.store_epoch}}) {
        auto text = text_member(value, t.key);
        if (!text) return fail(text.error());
        *t.into = std::move(*text);
    }
    auto revision = u64_member(value, "permission_revision");
    if (!revision) return fail(revision.error());
    c.permission_revision = *revision;
    auto grants = member(value, "grants");
    if (!grants) return fail(grants.error());
    auto read = read_grants(**grants);
    if (!read) return fail(read.error());
    c.grants = std::move(*read);
    return c;
}

Result<Registry> read_registry(const Json& value) {
    if (auto st = need_object(value, "registry"); !st) return fail(st.error());
    Registry r;
    auto enabled = bool_member(value, "enabled");
    if (!enabled) return fail(enabled.error());
    r.enabled = *enabled;
    auto epoch = text_member(value, "store_epoch");
    if (!epoch) return fail(epoch.error());
    r.store_epoch = std::move(*epoch);
    auto connections = member(value, "connections");
    if (!connections) return fail(connections.error());
    if (!(*connections)->is_array()) return fail("\"connections\" is not an array");
    for (const Json& item : **connections) {
        auto c = read_connection(item);
        if (!c) return fail(c.error());
        r.connections.push_back(std::move(*c));
    }
    return r;
}

Result<Registry> deserialize_registry(std::string_view text) {
    auto value = parse_record_text(text);
    if (!value) return fail(value.error());
    return read_registry(*value);
}

// ----- Rules -----------------------------------------------------------------------------------

Status validate_registry(const Registry& r) {
    if (!is_canonical_uuid(r.store_epoch)) return fail("store epoch is not a canonical UUID");
    size_t local = 0;
    size_t scoped = 0;
    std::set<std::string> ids;
    for (const Connection& c : r.connections) {
        ++(c.trusted_local ? local : scoped);
        if (local > 1) return fail("more than one local connection");
        if (scoped > kMaxScopedConnections) return fail("more than 8 scoped connections");
        if (auto st = validate_connection(c, r.store_epoch); !st) return st;
        if (!ids.insert(c.id).second) return fail("connection id used twice");
    }
    return {};
}

const Connection* find_connection(const std::vector<Connection>& connections, std::string_view id) {
    for (const Connection& c : connections)
        if (c.id == id) return &c;
    return nullptr;
}

std::string profile_file_name(std::string_view connection_id) {
    return std::string(connection_id) + ".json";
}

// ----- Files -----------------------------------------------------------------------------------

Status replace_private_file(const std::filesystem::path& path, std::string_view bytes) {
    if (!path.has_parent_path() || !path.has_filename()) return fail(kUnavailableText);
    if (!replace_file_atomic(path, bytes)) return fail(kSaveFailedText);
    return {};
}

Status save_registry(const std::filesystem::path& path, const Registry& registry) {
    auto text = dump_json_exact(to_json(registry));
    if (!text) return fail(kSaveFailedText);
    return replace_private_file(path, *text);
}

}  // namespace qv
