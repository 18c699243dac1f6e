#include "bridge/serve.hpp"

#include <string_view>

#include "bridge/command_line.hpp"
#include "bridge/request_handling.hpp"
#include "bridge/session.hpp"
#include "platform/stream_io.hpp"

namespace qv {

namespace {

constexpr int kStandardError = 2;

void message(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)write_all(kStandardError, line);
}

}  // namespace

void report_runtime_failure(const std::string& why) {
    message("Failed building the Runtime: " + why);
}

int serve_stdio(CallWorkers& runtime, const std::vector<std::string>& args) {
    CommandLine command = parse_command_line(args);
    switch (command.kind) {
        case CommandLine::Kind::Usage:
            message(kUsageLine);
            return 0;
        case CommandLine::Kind::Refused:
            message(kRefusedLine);
            return 2;
        case CommandLine::Kind::Serve:
            break;
    }
    McpBridge bridge = make_bridge(std::move(command.connection_file));
    auto stop = WakeSignal::create();
    if (!stop) {
        report_runtime_failure(stop.error());
        return 101;
    }
    Session session(bridge, runtime, SessionStreams{0, 1}, std::move(*stop));
    if (!session.run().established) {
        message(kSessionEndedLine);
        return 1;
    }
    return 0;
}

}  // namespace qv
