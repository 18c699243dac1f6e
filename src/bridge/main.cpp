// quorvane-mcp: the console bridge an agent's client starts. It serves MCP over standard input
// and output and carries each tool call over the desktop program's socket.

#include <string>
#include <vector>

#include "bridge/request_handling.hpp"
#include "bridge/runtime.hpp"
#include "bridge/serve.hpp"
#include "platform/stream_io.hpp"

int main(int argc, char** argv) {
    // A client that goes away must end the session, not kill the bridge mid-write.
    qv::ignore_broken_pipe();
    auto runtime = qv::CallWorkers::build(qv::kCallPermits);
    if (!runtime) {
        qv::report_runtime_failure(runtime.error());
        return 101;
    }
    return qv::serve_stdio(**runtime, std::vector<std::string>(argv + 1, argv + argc));
}
