// The terminal commands (read, write, resize by session id) and the runner commands.

#include "commands/rows.hpp"
#include "services/runners.hpp"
#include "terminal/terminal.hpp"

namespace qv {

namespace {

CommandSpec terminal_read_row() {
    return {"terminal_read",
            {manager_param(), text_param("id"), arg_param("after", ArgKind::U64)},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                auto read = manager_of(call)->terminals.terminal_read(call.arg<std::string>("id"),
                                                                      call.arg<uint64_t>("after"));
                if (!read) return no_result();
                return reply_encoded(to_json_text(*read));
            }};
}

CommandSpec terminal_write_row() {
    return {"terminal_write",
            {manager_param(), text_param("id"), arg_param("generation", ArgKind::U64),
             arg_param("bytes", ArgKind::ByteList)},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                const auto& bytes = call.arg<RawBytes>("bytes");
                return null_or_error(manager_of(call)->terminals.terminal_write(
                    call.arg<std::string>("id"), call.arg<uint64_t>("generation"),
                    ByteView(bytes.data(), bytes.size())));
            }};
}

CommandSpec terminal_resize_row() {
    return {"terminal_resize",
            {manager_param(), text_param("id"), arg_param("generation", ArgKind::U64),
             arg_param("cols", ArgKind::U16), arg_param("rows", ArgKind::U16)},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(manager_of(call)->terminals.terminal_resize(
                    call.arg<std::string>("id"), call.arg<uint64_t>("generation"),
                    call.arg<uint16_t>("cols"), call.arg<uint16_t>("rows")));
            }};
}

CommandSpec start_runner_row() {
    return {"start_runner",
            {manager_param(), text_param("id"), text_param("path"),
             arg_param("projectId", ArgKind::Text, true), arg_param("n", ArgKind::U32)},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                const auto* project = call.opt_arg<std::string>("projectId");
                return null_or_error(
                    start_runner(manager_of(call), call.app()->folders().runtime,
                                 call.arg<std::string>("id"), call.arg<std::string>("path"),
                                 project ? std::optional<std::string>(*project) : std::nullopt,
                                 call.arg<uint32_t>("n")));
            }};
}

CommandSpec stop_runner_row() {
    return {"stop_runner",
            {manager_param(), text_param("id")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                stop_runner(*manager_of(call), call.arg<std::string>("id"));
                return no_result();
            }};
}

CommandSpec runner_cd_row() {
    return {"runner_cd",
            {manager_param(), text_param("id"), arg_param("generation", ArgKind::U64),
             text_param("path")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(runner_cd(*manager_of(call), call.arg<std::string>("id"),
                                               call.arg<uint64_t>("generation"),
                                               call.arg<std::string>("path")));
            }};
}

CommandSpec runner_cwd_row() {
    return {"runner_cwd",
            {manager_param(), text_param("id")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(runner_cwd(*manager_of(call), call.arg<std::string>("id")),
                                  [](const std::string& text) { return OrderedJson(text); });
            }};
}

CommandSpec runner_sessions_row() {
    return {"runner_sessions",
            {manager_param()},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(runner_sessions(*manager_of(call)));
            }};
}

}  // namespace

std::vector<CommandSpec> terminal_rows() {
    return {terminal_read_row(), terminal_write_row(), terminal_resize_row(),
            start_runner_row(),  stop_runner_row(),    runner_cd_row(),
            runner_cwd_row(),    runner_sessions_row()};
}

}  // namespace qv
