#pragma once
// WebKit's remote inspector: with WEBKIT_INSPECTOR_SERVER or WEBKIT_INSPECTOR_HTTP_SERVER set,
// WebKit lists the page on a local port that asks for no credentials, and anyone on the machine
// could script it. The program users run closes that door whatever its environment says; a test
// build keeps the variables, since WebKitWebDriver reaches its automation hook through the first.

namespace qv::shell {

// At start-up, before any other thread exists (the environment is changed).
void close_remote_inspector(bool test_hooks);

}  // namespace qv::shell
