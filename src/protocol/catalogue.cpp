#include "protocol/catalogue.hpp"

#include <fmt/format.h>

namespace qv {

const CompiledTool* ToolCatalog::find(std::string_view name) const {
    auto it = tools.find(name);
    return it == tools.end() ? nullptr : &it->second;
}

Result<ToolCatalog> compile_tool_catalog(std::string_view text) {
    JsonReadOptions options;
    options.duplicates = DuplicateKeys::Refuse;
    auto document = parse_json(text, options);
    if (!document) return fail("catalog schema: " + document.error());
    const Json* list =
        document->is_object() && document->contains("tools") ? &document->at("tools") : nullptr;
    if (!list || !list->is_array()) return fail("catalog schema: no `tools` array");
    ToolCatalog catalog;
    for (const Json& tool : *list) {
        if (!tool.is_object() || !tool.contains("name") || !tool.at("name").is_string())
            return fail("catalog schema: a tool without a name");
        const std::string& name = tool.at("name").get_ref<const std::string&>();
        CompiledTool compiled;
        for (const char* side : {"inputSchema", "outputSchema"}) {
            if (!tool.contains(side))
                return fail(fmt::format("catalog schema: {} has no {}", name, side));
            auto schema = compile_schema(tool.at(side));
            if (!schema)
                return fail(fmt::format("catalog schema: {} {} {}", name, side, schema.error()));
            (std::string_view(side) == "inputSchema" ? compiled.input : compiled.output) =
                std::move(*schema);
        }
        if (!catalog.tools.emplace(name, std::move(compiled)).second)
            return fail(fmt::format("catalog schema: {} appears twice", name));
    }
    return catalog;
}

Result<ToolCatalog> tool_catalog() {
    return compile_tool_catalog(catalogue_text());
}

const Result<ToolCatalog>& init_tool_catalog() {
    // The one process-wide table: fixed at build time and never changed after this.
    static const Result<ToolCatalog> catalog = tool_catalog();
    return catalog;
}

}  // namespace qv
