#include "model/model.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qv {

namespace {

enum class Need { Required, Optional };

// One record being read: an object (fields by key) or the array form (fields by position).
class RecordReader {
  public:
    RecordReader(const Json& value, const char* record) : value_(value), record_(record) {}

    // Refuses anything but an object, or an array of at most field_count values.
    Status open(size_t field_count) const {
        if (value_.is_object()) return {};
        if (!value_.is_array()) return wrong(value_, "an object or an array", nullptr);
        if (value_.size() > field_count) {
            return fail(fmt::format("invalid length {}, expected at most {} values for {}",
                                    value_.size(), field_count, record_));
        }
        return {};
    }

    bool is_array() const { return value_.is_array(); }

    const Json* get(size_t position, const char* key) const {
        if (value_.is_array()) return position < value_.size() ? &value_[position] : nullptr;
        auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    Status missing(const char* key) const {
        return fail(fmt::format("missing field `{}` of {}", key, record_));
    }

    Status wrong(const Json& found, const char* expected, const char* key) const {
        if (key == nullptr) {
            return fail(fmt::format("invalid type: {}, expected {} for {}", json_kind(found),
                                    expected, record_));
        }
        return fail(fmt::format("invalid type: {}, expected {} at `{}` of {}", json_kind(found),
                                expected, key, record_));
    }

    // A text field: only a JSON string; an absent optional field keeps out's default.
    Status text(size_t position, const char* key, std::string& out, Need need) const {
        const Json* v = get(position, key);
        if (v == nullptr) return need == Need::Required ? missing(key) : Status{};
        if (!v->is_string()) return wrong(*v, "a string", key);
        out = v->get_ref<const std::string&>();
        return {};
    }

    Status flag(size_t position, const char* key, bool& out) const {
        const Json* v = get(position, key);
        if (v == nullptr) return {};
        if (!v->is_boolean()) return wrong(*v, "a boolean", key);
        out = v->get<bool>();
        return {};
    }

    // A string or null; absent and null both give none.
    Status nullable_text(size_t position, const char* key, std::optional<std::string>& out) const {
        const Json* v = get(position, key);
        if (v == nullptr || v->is_null()) return {};
        if (!v->is_string()) return wrong(*v, "a string or null", key);
        out = v->get_ref<const std::string&>();
        return {};
    }

    // An array whose every element is read by read_one; an absent field gives an empty list.
    template <class T, class F>
    Status list(size_t position, const char* key, std::vector<T>& out, F&& read_one) const {
        const Json* v = get(position, key);
        if (v == nullptr) return {};
        if (!v->is_array()) return wrong(*v, "an array", key);
        out.reserve(v->size());
        for (size_t i = 0; i < v->size(); ++i) {
            auto element = read_one((*v)[i]);
            if (!element) {
                return fail(
                    fmt::format("element {} of `{}` of {}: {}", i, key, record_, element.error()));
            }
            out.push_back(std::move(*element));
        }
        return {};
    }

  private:
    const Json& value_;
    const char* record_;
};

// Ends the read with the refusal of a field read.
#define QV_TRY(expr)                             \
    do {                                         \
        if (auto st_ = (expr); !st_) {           \
            return fail(std::move(st_.error())); \
        }                                        \
    } while (0)

Result<std::string> read_string_element(const Json& v) {
    if (!v.is_string())
        return fail(fmt::format("invalid type: {}, expected a string", json_kind(v)));
    return v.get<std::string>();
}

Result<Json> read_any_element(const Json& v) {
    return v;
}

template <class T, class F>
Result<std::vector<T>> read_list(const Json& value, const char* what, F&& read_one) {
    if (!value.is_array()) {
        return fail(
            fmt::format("invalid type: {}, expected an array of {}", json_kind(value), what));
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        auto element = read_one(value[i]);
        if (!element) return fail(fmt::format("element {} of {}: {}", i, what, element.error()));
        out.push_back(std::move(*element));
    }
    return out;
}

// --- display choices ---

template <class E>
struct ChoiceName {
    const char* name;
    E value;
};

constexpr std::array<ChoiceName<Flavour>, 3> kFlavours{
    {{"system", Flavour::System}, {"light", Flavour::Light}, {"dark", Flavour::Dark}}};
constexpr std::array<ChoiceName<DisplayLanguage>, 2> kLanguages{
    {{"en", DisplayLanguage::En}, {"th", DisplayLanguage::Th}}};
constexpr std::array<ChoiceName<ProjectView>, 2> kProjectViews{
    {{"tiles", ProjectView::Tiles}, {"list", ProjectView::List}}};

template <class E, size_t N>
const char* choice_name(const std::array<ChoiceName<E>, N>& names, E value) {
    for (const auto& c : names)
        if (c.value == value) return c.name;
    return names[0].name;
}

// A choice is its exact name, or an object holding only that name with null as its value.
// Anything else gives the default: a choice field never refuses its record.
template <class E, size_t N>
E read_choice(const Json* v, const std::array<ChoiceName<E>, N>& names, E fallback) {
    if (v == nullptr) return fallback;
    const std::string* name = nullptr;
    if (v->is_string()) {
        name = &v->get_ref<const std::string&>();
    } else if (v->is_object() && v->size() == 1 && v->begin()->is_null()) {
        name = &v->begin().key();
    }
    if (name == nullptr) return fallback;
    for (const auto& c : names)
        if (*name == c.name) return c.value;
    return fallback;
}

// Doubles at or beyond this magnitude round to an infinite float.
const double kF32RoundsToInfinity = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);

// Any JSON number, to the nearest 32-bit float; none when that float would be infinite.
std::optional<float> number_to_f32(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<float>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<int64_t>());
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= kF32RoundsToInfinity) return std::nullopt;
    return static_cast<float>(d);
}

// A 32-bit float as a JSON number whose text is its shortest round-trip form. A whole value
// goes in as an integer, since the writer would print a whole double as "1.0".
template <class J>
J f32_number(float value) {
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0f &&
        !(value == 0.0f && std::signbit(value))) {
        return J(static_cast<int64_t>(value));
    }
    return J(f32_json_number(value));
}

}  // namespace

const char* flavour_name(Flavour value) {
    return choice_name(kFlavours, value);
}
const char* display_language_name(DisplayLanguage value) {
    return choice_name(kLanguages, value);
}
const char* project_view_name(ProjectView value) {
    return choice_name(kProjectViews, value);
}

// --- readers ---

Result<ProjectAction> read_project_action(const Json& value) {
    RecordReader r(value, "ProjectAction");
    QV_TRY(r.open(7));
    ProjectAction a;
    QV_TRY(r.text(0, "id", a.id, Need::Required));
    QV_TRY(r.text(1, "name", a.name, Need::Required));
    QV_TRY(r.text(2, "command", a.command, Need::Required));
    QV_TRY(r.text(3, "path", a.path, Need::Optional));
    QV_TRY(r.text(4, "icon", a.icon, Need::Optional));
    QV_TRY(r.flag(5, "confirm", a.confirm));
    QV_TRY(r.text(6, "group_id", a.group_id, Need::Optional));
    return a;
}

Result<ActionGroup> read_action_group(const Json& value) {
    RecordReader r(value, "ActionGroup");
    QV_TRY(r.open(2));
    ActionGroup g;
    QV_TRY(r.text(0, "id", g.id, Need::Required));
    QV_TRY(r.text(1, "name", g.name, Need::Required));
    return g;
}

Result<ProjectLink> read_project_link(const Json& value) {
    RecordReader r(value, "ProjectLink");
    QV_TRY(r.open(3));
    ProjectLink l;
    QV_TRY(r.text(0, "id", l.id, Need::Required));
    QV_TRY(r.text(1, "label", l.label, Need::Optional));
    QV_TRY(r.text(2, "url", l.url, Need::Required));
    return l;
}

Result<Project> read_project(const Json& value) {
    RecordReader r(value, "Project");
    QV_TRY(r.open(10));
    Project p;
    QV_TRY(r.text(0, "id", p.id, Need::Required));
    QV_TRY(r.text(1, "name", p.name, Need::Required));
    QV_TRY(r.text(2, "description", p.description, Need::Optional));
    QV_TRY(r.nullable_text(3, "logo", p.logo));
    QV_TRY(r.list(4, "checks", p.checks, read_any_element));
    QV_TRY(r.list(5, "actions", p.actions, read_project_action));
    QV_TRY(r.list(6, "action_groups", p.action_groups, read_action_group));
    QV_TRY(r.list(7, "links", p.links, read_project_link));
    QV_TRY(r.list(8, "collapsed", p.collapsed, read_string_element));
    QV_TRY(r.text(9, "banner", p.banner, Need::Optional));
    return p;
}

Result<ReadinessConfig> read_readiness_config(const Json& value) {
    RecordReader r(value, "Config");
    QV_TRY(r.open(2));
    ReadinessConfig c;
    QV_TRY(r.text(0, "mode", c.mode, Need::Required));
    QV_TRY(r.text(1, "url", c.url, Need::Required));
    return c;
}

Result<Service> read_service(const Json& value) {
    RecordReader r(value, "Service");
    QV_TRY(r.open(6));
    // "group_id" is the one alias: it names the same field as "project_id".
    if (!r.is_array() && value.contains("project_id") && value.contains("group_id"))
        return fail("duplicate field `project_id` (also given as `group_id`) of Service");
    const char* project_key =
        !r.is_array() && value.contains("group_id") ? "group_id" : "project_id";
    Service s;
    QV_TRY(r.text(0, "id", s.id, Need::Required));
    QV_TRY(r.text(1, project_key, s.project_id, Need::Required));
    QV_TRY(r.text(2, "name", s.name, Need::Required));
    QV_TRY(r.text(3, "path", s.path, Need::Required));
    QV_TRY(r.text(4, "command", s.command, Need::Required));
    if (const Json* v = r.get(5, "readiness"); v != nullptr && !v->is_null()) {
        auto readiness = read_readiness_config(*v);
        if (!readiness) return fail("`readiness` of Service: " + readiness.error());
        s.readiness = std::move(*readiness);
    }
    return s;
}

Result<DisplayPrefs> read_display_prefs(const Json& value) {
    RecordReader r(value, "DisplayPrefs");
    QV_TRY(r.open(6));
    DisplayPrefs d;
    if (const Json* v = r.get(0, "text_scale")) {
        if (!v->is_number()) QV_TRY(r.wrong(*v, "a number", "text_scale"));
        auto scale = number_to_f32(*v);
        if (!scale) return fail("number out of range: `text_scale` of DisplayPrefs");
        d.text_scale = *scale;
    }
    d.flavour = read_choice(r.get(1, "flavour"), kFlavours, Flavour::System);
    d.language = read_choice(r.get(2, "language"), kLanguages, DisplayLanguage::En);
    if (const Json* v = r.get(3, "check_view"); v != nullptr && !v->is_null()) d.check_view = *v;
    d.project_view = read_choice(r.get(4, "project_view"), kProjectViews, ProjectView::Tiles);
    QV_TRY(r.text(5, "editor", d.editor, Need::Optional));
    return d;
}

Result<std::vector<ProjectAction>> read_project_actions(const Json& value) {
    return read_list<ProjectAction>(value, "actions", read_project_action);
}

Result<std::vector<Project>> read_projects(const Json& value) {
    return read_list<Project>(value, "projects", read_project);
}

Result<std::vector<Service>> read_services(const Json& value) {
    return read_list<Service>(value, "services", read_service);
}

// --- writers, shared by both key orders ---

namespace {

template <class J>
J action_json(const ProjectAction& a) {
    J j = J::object();
    j["id"] = a.id;
    j["name"] = a.name;
    j["command"] = a.command;
    j["path"] = a.path;
    j["icon"] = a.icon;
    j["confirm"] = a.confirm;
    j["group_id"] = a.group_id;
    return j;
}

template <class J>
J group_json(const ActionGroup& g) {
    J j = J::object();
    j["id"] = g.id;
    j["name"] = g.name;
    return j;
}

template <class J>
J link_json(const ProjectLink& l) {
    J j = J::object();
    j["id"] = l.id;
    j["label"] = l.label;
    j["url"] = l.url;
    return j;
}

template <class J, class T, class F>
J array_of(const std::vector<T>& items, F&& one) {
    J list = J::array();
    for (const auto& item : items) list.push_back(one(item));
    return list;
}

template <class J>
J project_json(const Project& p) {
    J j = J::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["description"] = p.description;
    j["logo"] = optional_value<J>(p.logo);
    j["checks"] = array_of<J>(p.checks, [](const Json& c) { return J(c); });
    j["actions"] = array_of<J>(p.actions, action_json<J>);
    j["action_groups"] = array_of<J>(p.action_groups, group_json<J>);
    j["links"] = array_of<J>(p.links, link_json<J>);
    j["collapsed"] = array_of<J>(p.collapsed, [](const std::string& c) { return J(c); });
    j["banner"] = p.banner;
    return j;
}

template <class J>
J to_json(const ReadinessConfig& c) {
    J j = J::object();
    j["mode"] = c.mode;
    j["url"] = c.url;
    return j;
}

template <class J>
J service_json(const Service& s) {
    J j = J::object();
    j["id"] = s.id;
    j["project_id"] = s.project_id;
    j["name"] = s.name;
    j["path"] = s.path;
    j["command"] = s.command;
    j["readiness"] = s.readiness ? to_json<J>(*s.readiness) : J(nullptr);
    return j;
}

template <class J>
J display_json(const DisplayPrefs& d) {
    J j = J::object();
    j["text_scale"] = f32_number<J>(d.text_scale);
    j["flavour"] = flavour_name(d.flavour);
    j["language"] = display_language_name(d.language);
    if (d.check_view) j["check_view"] = J(*d.check_view);
    j["project_view"] = project_view_name(d.project_view);
    j["editor"] = d.editor;
    return j;
}

}  // namespace

OrderedJson to_json(const ProjectAction& a) {
    return action_json<OrderedJson>(a);
}
OrderedJson to_json(const ActionGroup& g) {
    return group_json<OrderedJson>(g);
}
OrderedJson to_json(const ProjectLink& l) {
    return link_json<OrderedJson>(l);
}
OrderedJson to_json(const Project& p) {
    return project_json<OrderedJson>(p);
}
OrderedJson to_json(const ReadinessConfig& c) {
    return to_json<OrderedJson>(c);
}
OrderedJson to_json(const Service& s) {
    return service_json<OrderedJson>(s);
}
OrderedJson to_json(const DisplayPrefs& d) {
    return display_json<OrderedJson>(d);
}

void append_json(const ProjectAction& a, std::string& out) {
    out += dump_json(to_json(a));
}
void append_json(const ActionGroup& g, std::string& out) {
    out += dump_json(to_json(g));
}
void append_json(const ProjectLink& l, std::string& out) {
    out += dump_json(to_json(l));
}
void append_json(const Project& p, std::string& out) {
    out += dump_json(to_json(p));
}
void append_json(const Service& s, std::string& out) {
    out += dump_json(to_json(s));
}
void append_json(const DisplayPrefs& d, std::string& out) {
    out += dump_json(to_json(d));
}

Json to_document(const ProjectAction& a) {
    return action_json<Json>(a);
}
Json to_document(const ActionGroup& g) {
    return group_json<Json>(g);
}
Json to_document(const ProjectLink& l) {
    return link_json<Json>(l);
}
Json to_document(const Project& p) {
    return project_json<Json>(p);
}
Json to_document(const ReadinessConfig& c) {
    return to_json<Json>(c);
}
Json to_document(const Service& s) {
    return service_json<Json>(s);
}
Json to_document(const DisplayPrefs& d) {
    return display_json<Json>(d);
}

}  // namespace qv
