/*
 * Builds a live endpoint in the constructor of one object and tears it down in the destructor. The
 * caller's setup supplies the configuration text, the trust flag and the host options. The
 * constructor writes the configuration and registry to disk first, then opens the configuration
 * owner, loads the host and reads the socket path from the descriptor file. Configuration,
 * registry and connection carry the same epoch constant, and clients present the plain token whose
 * hash the registry holds.
 */
#pragma once
// The agent endpoint on a temporary folder for benchmarks: a configuration, a registry seeded with
// one connection whose token is known, the endpoint listening, and the path of its socket.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent/host.hpp"
#include "common/crypto.hpp"
#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "protocol/pipe_records.hpp"
#include "services/process.hpp"

namespace bench {

inline const char* kEpoch = "2b7e1f0c-5d3a-4c1e-9f6b-0a8d7c6e5f41";
inline const char* kConnection = "0d4c9a7e-21b3-4f6a-8c5d-3e2f1a0b9c8d";
// Parentheses matter: they give 64 letters, while braces would pick the initializer list and give
// the two characters "@a".
inline const std::string kToken(64, 'a');

inline void write_private(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    std::filesystem::permissions(
        p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The native section of a configuration at revision "0".
inline std::string native_section() {
    // Yields one member without outer braces, so a caller can join it with other sections; the
    // default configuration wraps it as "{" + member + "}".
    return std::string(R"("_quorvane_native":{"schema_version":1,"store_epoch":")") + kEpoch +
           R"(","revision":"0","creation_receipts":[],"created_projects":{}})";
}

struct EndpointSetup {
    // The text of config.json, from the temporary folder; without one, an empty configuration.
    std::function<std::string(const std::filesystem::path& dir)> config;
    bool trusted_local = true;
    qv::McpHostOptions options;
};

struct Endpoint {
    std::filesystem::path dir;
    std::filesystem::path storage;
    std::shared_ptr<qv::RecordingShell> shell;
    std::shared_ptr<qv::ProcessManager> manager;
    std::shared_ptr<qv::McpHost> host;
    std::string socket;

    explicit Endpoint(EndpointSetup setup = {}) {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string, and it then holds the real folder name.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        qv::AppFolders folders{dir / "config", dir / "data", dir / "run"};
        storage = folders.data / "mcp-v1";
        // storage lies below folders.data, so creating it creates the data folder too.
        for (const auto& d : {folders.config, storage, folders.runtime})
            std::filesystem::create_directories(d);
        std::filesystem::permissions(folders.runtime, std::filesystem::perms::owner_all);
        std::filesystem::permissions(storage, std::filesystem::perms::owner_all);
        write_private(folders.config / "config.json",
                      setup.config ? setup.config(dir) : "{" + native_section() + "}");
        qv::Connection c;
        c.trusted_local = setup.trusted_local;
        c.id = kConnection;
        c.label = "bench";
        c.created_at = "2026-03-01T12:00:00Z";
        // Only the hash goes into the registry; requests must carry kToken itself.
        c.token_hash = qv::sha256_hex(kToken);
        c.store_epoch = kEpoch;
        write_private(storage / "registry.json",
                      qv::dump_json(qv::to_json(qv::Registry{true, kEpoch, {c}})));

        shell = std::make_shared<qv::RecordingShell>(folders);
        manager = std::make_shared<qv::ProcessManager>();
        shell->manage<qv::ProcessManager>(manager);
        if (!qv::open_config_owner(*shell)) throw std::runtime_error("config owner");
        auto loaded = qv::load_mcp_host(shell, std::move(setup.options));
        if (!loaded) throw std::runtime_error("load: " + loaded.error());
        host = *loaded;
        // Nothing above writes endpoint.json, so it can be read only once the host has loaded.
        std::ifstream in(storage / "endpoint.json");
        auto descriptor =
            qv::parse_record_text(std::string(std::istreambuf_iterator<char>(in), {}));
        socket = (*descriptor)["socket"].get<std::string>();
    }
    ~Endpoint() {
        // The order counts: this reference to the host goes first, then the processes are shut
        // down, and the folder they may use is deleted last.
        host.reset();
        manager->shutdown();
        std::filesystem::remove_all(dir);
    }
};

}  // namespace bench
