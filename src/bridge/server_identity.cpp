#include "bridge/server_identity.hpp"

#include <string>

#include "platform/threads.hpp"
#include "protocol/catalogue.hpp"

namespace qv {

namespace {

[[noreturn]] void bad_catalogue(const std::string& why) {
    fatal(("the built-in tool catalogue is broken: " + why).c_str());
}

std::optional<std::string> optional_text(const Json& element, const char* key) {
    auto it = element.find(key);
    if (it == element.end()) return std::nullopt;
    if (!it->is_string()) bad_catalogue(std::string(key) + " is not a string");
    return it->get<std::string>();
}

std::optional<Json> optional_value(const Json& element, const char* key, bool array) {
    auto it = element.find(key);
    if (it == element.end()) return std::nullopt;
    if (array ? !it->is_array() : !it->is_object())
        bad_catalogue(std::string(key) + " is not an " + (array ? "array" : "object"));
    return *it;
}

}  // namespace

ServerInfo get_info() {
    ServerInfo info;
    info.name = kServerName;
    info.version = kServerVersion;
    info.capabilities = Json{{"tools", Json::object()}};
    info.protocol_version = kLatestProtocolVersion;
    return info;
}

OrderedJson to_json(const ToolDefinition& tool) {
    OrderedJson out = OrderedJson::object();
    out["name"] = tool.name;
    if (tool.title) out["title"] = *tool.title;
    if (tool.description) out["description"] = *tool.description;
    out["inputSchema"] = OrderedJson(tool.input_schema);
    if (tool.output_schema) out["outputSchema"] = OrderedJson(*tool.output_schema);
    if (tool.annotations) out["annotations"] = OrderedJson(*tool.annotations);
    if (tool.icons) out["icons"] = OrderedJson(*tool.icons);
    if (tool.meta) out["_meta"] = OrderedJson(*tool.meta);
    return out;
}

ToolDefinition catalog_tool_entry(const Json& element) {
    if (!element.is_object()) bad_catalogue("a tool is not an object");
    ToolDefinition tool;
    auto name = optional_text(element, "name");
    if (!name) bad_catalogue("a tool has no name");
    tool.name = std::move(*name);
    auto input = optional_value(element, "inputSchema", false);
    if (!input) bad_catalogue(tool.name + " has no inputSchema");
    tool.input_schema = std::move(*input);
    tool.title = optional_text(element, "title");
    tool.description = optional_text(element, "description");
    tool.output_schema = optional_value(element, "outputSchema", false);
    tool.annotations = optional_value(element, "annotations", false);
    tool.icons = optional_value(element, "icons", true);
    tool.meta = optional_value(element, "_meta", false);
    return tool;
}

namespace {

std::vector<ToolDefinition> read_catalog_tools() {
    auto document = parse_json(catalogue_text());
    if (!document) bad_catalogue(document.error());
    auto list = document->find("tools");
    if (!document->is_object() || list == document->end() || !list->is_array())
        bad_catalogue("no \"tools\" array");
    std::vector<ToolDefinition> tools;
    tools.reserve(list->size());
    for (const Json& element : *list) tools.push_back(catalog_tool_entry(element));
    return tools;
}

}  // namespace

const std::vector<ToolDefinition>& catalog_tools() {
    // The text is part of the build: parsing it again per call cost more than the call itself.
    static const std::vector<ToolDefinition> tools = read_catalog_tools();
    return tools;
}

const ToolDefinition* find_tool(std::string_view name) {
    for (const ToolDefinition& tool : catalog_tools())
        if (tool.name == name) return &tool;
    return nullptr;
}

}  // namespace qv
