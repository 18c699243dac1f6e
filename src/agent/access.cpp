#include "agent/access.hpp"

namespace qv {

namespace {

const Grant* find_grant(const Connection& connection, std::string_view project_id) {
    for (const Grant& g : connection.grants.projects)
        if (g.project_id == project_id) return &g;
    return nullptr;
}

bool created_by(const Connection& connection, const Native& native, std::string_view project_id) {
    if (!connection.grants.create_projects) return false;
    auto it = native.created_projects.find(std::string(project_id));
    return it != native.created_projects.end() && it->second == connection.id;
}

}  // namespace

bool has_metadata_access(const Connection& connection, const Native& native,
                         std::string_view project_id) {
    if (connection.trusted_local) return true;
    const Grant* g = find_grant(connection, project_id);
    return (g && g->metadata) || created_by(connection, native, project_id);
}

bool has_runtime_access(const Connection& connection, const Native& native,
                        std::string_view project_id) {
    if (connection.trusted_local) return true;
    const Grant* g = find_grant(connection, project_id);
    return (g && g->runtime) || created_by(connection, native, project_id);
}

bool has_definitions_access(const Connection& connection, std::string_view project_id) {
    if (connection.trusted_local) return true;
    const Grant* g = find_grant(connection, project_id);
    return g && g->definitions;
}

Result<const Project*> grant_lookup(const Connection& connection, const AppConfig& config,
                                    const Native& native, std::string_view project_id) {
    if (!has_metadata_access(connection, native, project_id)) return fail(kNotVisibleText);
    for (const Project& p : config.projects)
        if (p.id == project_id) return &p;
    return fail(kNotVisibleText);
}

bool text_argument_equals(const Json& arguments, const char* key, const std::string& expected) {
    if (!arguments.is_object()) return false;
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() &&
           it->get_ref<const std::string&>() == expected;
}

const Service* saved_service_named(const AppConfig& config, const Json& arguments) {
    for (const Service& s : config.services) {
        if (!text_argument_equals(arguments, "project_id", s.project_id) ||
            !text_argument_equals(arguments, "service_id", s.id))
            continue;
        for (const Project& p : config.projects)
            if (p.id == s.project_id) return &s;
        return nullptr;
    }
    return nullptr;
}

}  // namespace qv
