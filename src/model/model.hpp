#pragma once
// The project model: projects with their actions, action groups and links, services with
// their readiness check, and the display preferences. Readers from generic JSON values, the
// compact declaration-order text writers, and the document form (keys in byte order).
//
// Readers skip unknown keys, match keys exactly and refuse a whole record (and any list
// holding it) on a missing required key or a wrong JSON kind. Each record is also accepted
// as an array of its field values in declaration order; nothing writes that form.

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

struct ProjectAction {
    std::string id;
    std::string name;
    std::string command;
    std::string path;  // empty: the program's own working folder
    std::string icon;
    bool confirm = false;
    std::string group_id;

    bool operator==(const ProjectAction&) const = default;
};

struct ActionGroup {
    std::string id;
    std::string name;

    bool operator==(const ActionGroup&) const = default;
};

struct ProjectLink {
    std::string id;
    std::string label;
    std::string url;

    bool operator==(const ProjectLink&) const = default;
};

struct Project {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::string> logo;  // file name in the configuration folder
    std::vector<Json> checks;         // carried unchanged; nothing gives them a meaning
    std::vector<ProjectAction> actions;
    std::vector<ActionGroup> action_groups;
    std::vector<ProjectLink> links;
    std::vector<std::string> collapsed;  // "group:<id>" of the groups folded shut
    std::string banner;

    bool operator==(const Project&) const = default;
};

// How a started service is judged ready; JSON keys "mode" and "url". Two are equal when
// both texts are equal byte for byte (the runtime compares running and saved definitions).
struct ReadinessConfig {
    std::string mode;
    std::string url;

    bool operator==(const ReadinessConfig&) const = default;
};

struct Service {
    std::string id;
    std::string project_id;  // also read under the key "group_id", never written so
    std::string name;
    std::string path;
    std::string command;
    std::optional<ReadinessConfig> readiness;

    bool operator==(const Service&) const = default;
};

enum class Flavour { System, Light, Dark };
enum class DisplayLanguage { En, Th };
enum class ProjectView { Tiles, List };

struct DisplayPrefs {
    float text_scale = 1.0f;
    Flavour flavour = Flavour::System;
    DisplayLanguage language = DisplayLanguage::En;
    std::optional<Json>
        check_view;  // any value but null, carried verbatim; absent is never written
    ProjectView project_view = ProjectView::Tiles;
    std::string editor;  // empty: no editor set

    bool operator==(const DisplayPrefs&) const = default;
};

const char* flavour_name(Flavour value);
const char* display_language_name(DisplayLanguage value);
const char* project_view_name(ProjectView value);

// --- readers: the record or the reader's own refusal text ---

Result<ProjectAction> read_project_action(const Json& value);
Result<ActionGroup> read_action_group(const Json& value);
Result<ProjectLink> read_project_link(const Json& value);
Result<Project> read_project(const Json& value);
Result<ReadinessConfig> read_readiness_config(const Json& value);
Result<Service> read_service(const Json& value);
// A text_scale that does not round to a finite 32-bit float refuses the record: it could be
// saved but never read back.
Result<DisplayPrefs> read_display_prefs(const Json& value);

// Lists: the value must be an array; the first refused element refuses the whole list.
Result<std::vector<ProjectAction>> read_project_actions(const Json& value);
Result<std::vector<Project>> read_projects(const Json& value);
Result<std::vector<Service>> read_services(const Json& value);

// --- declaration-order records (the load reply): every key, always ---

OrderedJson to_json(const ProjectAction& action);
OrderedJson to_json(const ActionGroup& group);
OrderedJson to_json(const ProjectLink& link);
OrderedJson to_json(const Project& project);
OrderedJson to_json(const ReadinessConfig& config);
OrderedJson to_json(const Service& service);
OrderedJson to_json(const DisplayPrefs& display);

// Compact text of the records above, appended to out.
void append_json(const ProjectAction& action, std::string& out);
void append_json(const ActionGroup& group, std::string& out);
void append_json(const ProjectLink& link, std::string& out);
void append_json(const Project& project, std::string& out);
void append_json(const Service& service, std::string& out);
void append_json(const DisplayPrefs& display, std::string& out);

// --- document form (config.json and the snapshots): keys in byte order ---

Json to_document(const ProjectAction& action);
Json to_document(const ActionGroup& group);
Json to_document(const ProjectLink& link);
Json to_document(const Project& project);
Json to_document(const ReadinessConfig& config);
Json to_document(const Service& service);
Json to_document(const DisplayPrefs& display);

}  // namespace qv
