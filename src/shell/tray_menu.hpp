#pragma once
// The tray's menu as data: the model of projects and services it lists (from the saved
// configuration and the runtime statuses), the menu built from that model with its fixed labels,
// item identifiers and enabled flags, what decides that an installed menu is out of date, and the
// reading of a clicked item's identifier. Pure functions; the platform tray draws the menu.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_document.hpp"
#include "model/service_status.hpp"

namespace qv::shell {

inline constexpr const char* kTrayOpenId = "tray-open";
inline constexpr const char* kTrayQuitId = "tray-quit";

// What a service shows in the tray; the words are also its labels.
enum class TrayServiceState { Crashed = 0, Starting = 1, Running = 2, Idle = 3 };
const char* tray_state_label(TrayServiceState state);
// From the displayed status (adopted counts as running; stopped and no status as idle).
TrayServiceState tray_service_state(const ServiceStatus* status);

enum class TrayServiceOp { Start = 0, Stop = 1, Restart = 2 };
// "start", "stop", "restart": the item's label in lower case, used in its identifier.
const char* tray_op_word(TrayServiceOp op);

struct TrayService {
    std::string id;
    std::string name;
    TrayServiceState state = TrayServiceState::Idle;

    bool operator==(const TrayService&) const = default;
};

struct TrayProject {
    std::string name;
    std::vector<TrayService> services;  // never empty, in configuration order

    bool operator==(const TrayProject&) const = default;
};

struct TrayMenuModel {
    std::vector<TrayProject> upper_projects;  // above "Open Quorvane"
    std::vector<TrayProject> lower_projects;  // below it; only with 13 or more services

    bool operator==(const TrayMenuModel&) const = default;
};

using StatusMap = std::map<std::string, ServiceStatus>;

// Projects with their services in configuration order; projects without services are left
// out, services of no known project are listed nowhere but count toward the split at 13.
TrayMenuModel tray_menu_model(const AppConfig& config, const StatusMap& statuses);

// Running (running or adopted) and crashed services among the configured ones.
struct TrayCounts {
    size_t running = 0;
    size_t crashed = 0;

    bool operator==(const TrayCounts&) const = default;
};
TrayCounts tray_counts(const AppConfig& config, const StatusMap& statuses);

// One entry of the menu. Headings, submenus and separators carry no identifier: nothing reacts
// to them.
struct TrayMenuEntry {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    std::vector<TrayMenuEntry> children;  // a submenu's items

    bool operator==(const TrayMenuEntry&) const = default;
};
using TrayMenu = std::vector<TrayMenuEntry>;

// Upper sections (each followed by a separator), "Open Quorvane", lower sections (each preceded
// by a separator), a separator, "Quit Quorvane".
TrayMenu build_tray_menu(const TrayMenuModel& model);

// What the refresh compares to decide that the menu must be rebuilt: the model without service
// names (a rename alone keeps the installed menu), compared field by field, so that no name can
// pass for the text of another model.
struct TrayMenuSignature {
    struct Service {
        std::string id;
        TrayServiceState state = TrayServiceState::Idle;
        bool operator==(const Service&) const = default;
    };
    struct Project {
        std::string name;
        std::vector<Service> services;
        bool operator==(const Project&) const = default;
    };
    std::vector<Project> upper;
    std::vector<Project> lower;

    bool operator==(const TrayMenuSignature&) const = default;
};
TrayMenuSignature tray_menu_signature(const TrayMenuModel& model);

// A clicked item: the window, quitting, or an operation on a service id (taken whole after the
// second ":", so it may be empty or hold ":" itself).
struct TrayClick {
    enum class Kind { Open, Quit, Service };
    Kind kind = Kind::Open;
    TrayServiceOp op = TrayServiceOp::Start;
    std::string service_id;

    bool operator==(const TrayClick&) const = default;
};
std::optional<TrayClick> parse_tray_item_id(std::string_view id);

}  // namespace qv::shell
