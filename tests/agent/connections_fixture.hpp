#pragma once
// Configurations with projects and services for the connection and creation tests, and small
// readers of what pairing leaves on disk.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "config/config_document.hpp"
#include "model/model.hpp"

namespace qv::test {

inline constexpr const char* kProjectWeb = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
inline constexpr const char* kProjectApi = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

inline Project project(const std::string& id, const std::string& name) {
    Project p;
    p.id = id;
    p.name = name;
    return p;
}

inline Service service(const std::string& id, const std::string& project_id,
                       const std::string& name, const std::string& path,
                       const std::string& command) {
    Service s;
    s.id = id;
    s.project_id = project_id;
    s.name = name;
    s.path = path;
    s.command = command;
    return s;
}

// The members of config.json holding these projects and services.
inline std::string config_members(const std::vector<Project>& projects,
                                  const std::vector<Service>& services = {}) {
    Json p = Json::array();
    for (const Project& x : projects) p.push_back(to_document(x));
    Json s = Json::array();
    for (const Service& x : services) s.push_back(to_document(x));
    return R"("projects":)" + dump_json(p) + R"(,"services":)" + dump_json(s) + ",";
}

inline Json grants_json(const std::vector<Grant>& projects, bool create = false,
                        bool extend = false) {
    Grants g{projects, create, extend};
    return Json::parse(dump_json(to_json(g)));
}

inline Grant grant(const std::string& project_id, bool metadata = true, bool runtime = false,
                   bool definitions = false, bool add_services = false) {
    return Grant{project_id, metadata, runtime, definitions, add_services};
}

// The reply of a command that answered, parsed; null for a rejection.
inline Json replied(const std::string& answer) {
    if (answer.rfind("reject:", 0) == 0) return nullptr;
    auto value = parse_json(answer);
    return value ? *value : Json(nullptr);
}

inline Registry stored_registry(const AgentFixture& f) {
    auto r = deserialize_registry(read_text(f.storage() / kRegistryFileName));
    return r ? *r : Registry{};
}

// "origin" of every "config-changed" emitted so far, with its revision.
inline std::vector<std::string> config_changes(const AgentFixture& f) {
    std::vector<std::string> out;
    for (const auto& e : f.shell()->events_named("config-changed"))
        out.push_back(e.payload["origin"].get<std::string>() + " " +
                      e.payload["revision"].get<std::string>());
    return out;
}

// Names inside a folder, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qv::test
