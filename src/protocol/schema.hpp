#pragma once
// A JSON Schema 2020-12 validator for exactly the keywords the tool catalogue uses. Compiling
// refuses every other keyword, format, pattern and reference, so a schema can never mean less
// here than it means to the agents' own validators. Validation answers yes or no only.

#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

class CompiledSchema {
  public:
    bool valid(const Json& instance) const;

    struct Program;  // the compiled nodes

  private:
    friend Result<CompiledSchema> compile_schema(const Json& document);
    std::shared_ptr<const Program> program_;
};

// Compiles a standalone schema document: its "$schema" (when present) names 2020-12, and every
// "$ref" points into its own "$defs". The error names the refused keyword and where it stands.
Result<CompiledSchema> compile_schema(const Json& document);

// The format "date-time": RFC 3339 exactly ("T" or "t"; "Z", "z" or a "+hh:mm" offset; second 60
// only where it falls on 23:59 UTC). The format "uuid" is common/crypto's is_hyphenated_uuid.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace qv
