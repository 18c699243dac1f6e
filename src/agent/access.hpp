#pragma once
// What an agent connection may see of one project. The trusted local connection sees all; a
// scoped one sees what its grants name, and the projects it created itself when it may create
// projects (their metadata and runtime state, never their definitions). A project that does
// not exist and one the connection may not see answer the same.

#include <string_view>

#include "agent/storage.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_document.hpp"

namespace qv {

inline constexpr const char* kNotVisibleText = "not-found-or-not-authorized";

// The project exists for the connection: it is listed and its ids and names can be read.
bool has_metadata_access(const Connection& connection, const Native& native,
                         std::string_view project_id);
// Its services' and actions' runtime state.
bool has_runtime_access(const Connection& connection, const Native& native,
                        std::string_view project_id);
// Its description and its services' and actions' folders and commands.
bool has_definitions_access(const Connection& connection, std::string_view project_id);

// The project when it exists and the connection has metadata access, else kNotVisibleText.
Result<const Project*> grant_lookup(const Connection& connection, const AppConfig& config,
                                    const Native& native, std::string_view project_id);

// The arguments hold `key` as a text equal to `expected`.
bool text_argument_equals(const Json& arguments, const char* key, const std::string& expected);
// The saved service that the arguments' "project_id" and "service_id" name, when its project
// exists too.
const Service* saved_service_named(const AppConfig& config, const Json& arguments);

}  // namespace qv
