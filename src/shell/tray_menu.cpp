#include "shell/tray_menu.hpp"

#include <algorithm>

namespace qv::shell {

namespace {

// At this many configured services the idle projects move below "Open Quorvane".
constexpr size_t kSplitAt = 13;

const ServiceStatus* status_of(const StatusMap& statuses, const std::string& id) {
    auto it = statuses.find(id);
    return it == statuses.end() ? nullptr : &it->second;
}

TrayMenuEntry item(std::string id, std::string label, bool enabled) {
    return TrayMenuEntry{TrayMenuEntry::Kind::Item, std::move(id), std::move(label), enabled, {}};
}

TrayMenuEntry separator() {
    return TrayMenuEntry{TrayMenuEntry::Kind::Separator, {}, {}, true, {}};
}

TrayMenuEntry service_menu_item(const TrayService& service, TrayServiceOp op, const char* label) {
    TrayServiceState s = service.state;
    bool enabled = false;
    switch (op) {
        case TrayServiceOp::Start:
            enabled = s == TrayServiceState::Crashed || s == TrayServiceState::Idle;
            break;
        case TrayServiceOp::Stop:
            enabled = s == TrayServiceState::Starting || s == TrayServiceState::Running;
            break;
        case TrayServiceOp::Restart:
            enabled = s == TrayServiceState::Running;
            break;
    }
    return item(std::string("svc:") + tray_op_word(op) + ":" + service.id, label, enabled);
}

TrayMenuEntry build_service_submenu(const TrayService& service) {
    TrayMenuEntry submenu{TrayMenuEntry::Kind::Submenu,
                          {},
                          service.name + " \u00b7 " + tray_state_label(service.state),
                          true,
                          {}};
    submenu.children = {service_menu_item(service, TrayServiceOp::Start, "Start"),
                        service_menu_item(service, TrayServiceOp::Stop, "Stop"),
                        service_menu_item(service, TrayServiceOp::Restart, "Restart")};
    return submenu;
}

void build_project_section(const TrayProject& project, TrayMenu& menu) {
    menu.push_back(item({}, project.name, false));
    for (const auto& service : project.services) menu.push_back(build_service_submenu(service));
}

std::vector<TrayMenuSignature::Project> signature_of(const std::vector<TrayProject>& projects) {
    std::vector<TrayMenuSignature::Project> out;
    for (const auto& p : projects) {
        TrayMenuSignature::Project sp{p.name, {}};
        for (const auto& s : p.services) sp.services.push_back({s.id, s.state});
        out.push_back(std::move(sp));
    }
    return out;
}

}  // namespace

const char* tray_state_label(TrayServiceState state) {
    switch (state) {
        case TrayServiceState::Crashed:
            return "Crashed";
        case TrayServiceState::Starting:
            return "Starting";
        case TrayServiceState::Running:
            return "Running";
        case TrayServiceState::Idle:
            break;
    }
    return "Idle";
}

TrayServiceState tray_service_state(const ServiceStatus* status) {
    if (!status) return TrayServiceState::Idle;
    switch (status->status) {
        case ProcessStatus::Starting:
            return TrayServiceState::Starting;
        case ProcessStatus::Running:
        case ProcessStatus::Adopted:
            return TrayServiceState::Running;
        case ProcessStatus::Crashed:
            return TrayServiceState::Crashed;
        case ProcessStatus::Idle:
        case ProcessStatus::Stopped:
            break;
    }
    return TrayServiceState::Idle;
}

const char* tray_op_word(TrayServiceOp op) {
    switch (op) {
        case TrayServiceOp::Start:
            return "start";
        case TrayServiceOp::Stop:
            return "stop";
        case TrayServiceOp::Restart:
            break;
    }
    return "restart";
}

TrayMenuModel tray_menu_model(const AppConfig& config, const StatusMap& statuses) {
    std::vector<TrayProject> projects;
    for (const auto& project : config.projects) {
        TrayProject tp{project.name, {}};
        for (const auto& service : config.services) {
            if (service.project_id != project.id) continue;
            tp.services.push_back(
                {service.id, service.name, tray_service_state(status_of(statuses, service.id))});
        }
        if (!tp.services.empty()) projects.push_back(std::move(tp));
    }
    TrayMenuModel model;
    if (config.services.size() < kSplitAt) {
        model.upper_projects = std::move(projects);
        return model;
    }
    for (auto& p : projects) {
        bool busy = std::any_of(p.services.begin(), p.services.end(), [](const TrayService& s) {
            return s.state != TrayServiceState::Idle;
        });
        (busy ? model.upper_projects : model.lower_projects).push_back(std::move(p));
    }
    return model;
}

TrayCounts tray_counts(const AppConfig& config, const StatusMap& statuses) {
    TrayCounts counts;
    for (const auto& service : config.services) {
        TrayServiceState state = tray_service_state(status_of(statuses, service.id));
        if (state == TrayServiceState::Running) ++counts.running;
        if (state == TrayServiceState::Crashed) ++counts.crashed;
    }
    return counts;
}

TrayMenu build_tray_menu(const TrayMenuModel& model) {
    TrayMenu menu;
    for (const auto& project : model.upper_projects) {
        build_project_section(project, menu);
        menu.push_back(separator());
    }
    menu.push_back(item(kTrayOpenId, "Open Quorvane", true));
    for (const auto& project : model.lower_projects) {
        menu.push_back(separator());
        build_project_section(project, menu);
    }
    menu.push_back(separator());
    menu.push_back(item(kTrayQuitId, "Quit Quorvane", true));
    return menu;
}

TrayMenuSignature tray_menu_signature(const TrayMenuModel& model) {
    return TrayMenuSignature{signature_of(model.upper_projects),
                             signature_of(model.lower_projects)};
}

std::optional<TrayClick> parse_tray_item_id(std::string_view id) {
    if (id == kTrayOpenId) return TrayClick{TrayClick::Kind::Open, {}, {}};
    if (id == kTrayQuitId) return TrayClick{TrayClick::Kind::Quit, {}, {}};
    auto first = id.find(':');
    if (first == std::string_view::npos || id.substr(0, first) != "svc") return std::nullopt;
    auto second = id.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view word = id.substr(first + 1, second - first - 1);
    for (auto op : {TrayServiceOp::Start, TrayServiceOp::Stop, TrayServiceOp::Restart})
        if (word == tray_op_word(op))
            return TrayClick{TrayClick::Kind::Service, op, std::string(id.substr(second + 1))};
    return std::nullopt;
}

}  // namespace qv::shell
