#pragma once
// Fixtures of the updater's tests: release archives written with libarchive, a minisign key pair
// made and used by Debian's minisign at test time, update manifests, and a scripted plug-in for
// the state-machine tests.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/spawn.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "update/plugin.hpp"
#include "update/program_folder.hpp"
#include "update/release_plugin.hpp"

namespace qv::test {

// ----- Archives

struct ArchiveEntry {
    enum class Kind { File, Symlink, Hardlink, Folder };
    ArchiveEntry(std::string n, std::string c, Kind k = Kind::File, std::string t = {})
        : name(std::move(n)), content(std::move(c)), kind(k), target(std::move(t)) {}
    std::string name;
    std::string content;  // File
    Kind kind = Kind::File;
    std::string target;  // Symlink, Hardlink
};

// What a gzip-compressing libarchive writer of that format writes while write_entries runs.
template <class WriteEntries>
std::string gzip_written(int (*set_format)(archive*), WriteEntries&& write_entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    set_format(a);
    auto write = [](archive*, void* data, const void* buf, size_t len) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), len);
        return static_cast<la_ssize_t>(len);
    };
    archive_write_open(a, &out, nullptr, write, nullptr);
    write_entries(a);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

inline std::string make_archive(const std::vector<ArchiveEntry>& entries) {
    return gzip_written(archive_write_set_format_pax_restricted, [&](archive* a) {
        for (const auto& e : entries) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, e.name.c_str());
            archive_entry_set_perm(entry, 0755);
            switch (e.kind) {
                case ArchiveEntry::Kind::File:
                    archive_entry_set_filetype(entry, AE_IFREG);
                    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                    break;
                case ArchiveEntry::Kind::Symlink:
                    archive_entry_set_filetype(entry, AE_IFLNK);
                    archive_entry_set_symlink(entry, e.target.c_str());
                    break;
                case ArchiveEntry::Kind::Hardlink:
                    archive_entry_set_filetype(entry, AE_IFREG);
                    archive_entry_set_hardlink(entry, e.target.c_str());
                    break;
                case ArchiveEntry::Kind::Folder:
                    archive_entry_set_filetype(entry, AE_IFDIR);
                    break;
            }
            archive_write_header(a, entry);
            if (e.kind == ArchiveEntry::Kind::File) {
                archive_write_data(a, e.content.data(), e.content.size());
            }
            archive_entry_free(entry);
        }
    });
}

// Bytes compressed with gzip, as a .tar.gz is.
inline std::string gzip_of(const std::string& bytes) {
    return gzip_written(archive_write_set_format_raw, [&](archive* a) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(a, entry);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(entry);
    });
}

// A .tar.gz that ends inside a pax header: one header block of type 'x' announcing 64 bytes of
// extended attributes, and nothing after it (libarchive fails it without an error text).
inline std::string pax_header_cut_off() {
    std::string block(512, '\0');
    auto put = [&](size_t at, const std::string& text) { block.replace(at, text.size(), text); };
    put(0, "PaxHeaders/quorvane");
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, "00000000100");
    put(136, "00000000000");
    put(148, "        ");  // the checksum counts its own field as spaces
    block[156] = 'x';
    put(257, std::string("ustar\0"
                         "00",
                         8));
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    put(148, std::string(digits, 6) + std::string("\0 ", 2));
    return gzip_of(block);
}

// The built keeper, which every test release holds as it is.
inline std::string built_keeper() {
    return read_text(std::string(QUORVANE_BINARY_DIR) + "/quorvane-keeper");
}

// The four files of a release, each with its own text (the keeper the built one), the desktop
// entry last.
inline std::vector<ArchiveEntry> release_entries(const std::string& program,
                                                 const std::string& bridge = "#!/bin/sh\n",
                                                 const std::string& desktop = "[Desktop Entry]\n") {
    return {{"quorvane", program},
            {"quorvane-mcp", bridge},
            {"quorvane-keeper", built_keeper()},
            {"com.mirtoll.quorvane.desktop", desktop}};
}

// What a test release's program writes to the descriptor its start is watched on ("r": its
// start is ready, "k": settled, "f": its page failed), as a shell command.
inline std::string report_start(const std::string& bytes) {
    return std::string("if [ -n \"$") + kReadyFdVariable + "\" ]; then printf " + bytes +
           " >/proc/$$/fd/$" + kReadyFdVariable + "; fi\n";
}

// A desktop program for a test release: it answers the check mode a running release asks of it
// before the install, then runs `script`, then, when `ready`, reports its start ready and
// settled on the descriptor it was handed.
inline std::string release_program(const std::string& script, bool ready = true) {
    return script_program(std::string("if [ \"$1\" = ") + kStartCheckOption + " ]; then echo '" +
                          kStartCheckAnswer + "'; exit 0; fi\n" + script +
                          (ready ? "\n" + report_start("rk") : std::string()));
}

// ----- Signing

inline std::string base64_of(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

inline void run_tool(const std::string& program, const std::vector<std::string>& args) {
    SpawnOptions o;
    o.program = program;
    o.args = args;
    auto run = run_captured(o, std::chrono::milliseconds(20000));
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status && run->status->code == 0) << program << ": " << run->err;
}

// A key pair made by minisign (no password), and signatures made by it.
class SigningKey {
  public:
    SigningKey() {
        run_tool("minisign", {"-G", "-W", "-p", pub_path().string(), "-s", key_path().string()});
    }
    // The form the application manifest holds: base64 of the public-key file.
    std::string public_key() const { return base64_of(read_text(pub_path())); }
    // Base64 of the .minisig file, as the update manifest carries it.
    std::string sign(const std::string& bytes, const std::string& trusted_comment,
                     bool legacy = false) const {
        auto file = dir_ / "data";
        write_text(file, bytes);
        std::vector<std::string> args = {"-S",          "-s", key_path().string(), "-m",
                                         file.string(), "-t", trusted_comment};
        if (legacy) args.push_back("-l");
        run_tool("minisign", args);
        return base64_of(read_text(dir_ / "data.minisig"));
    }

  private:
    std::filesystem::path pub_path() const { return dir_.path() / "key.pub"; }
    std::filesystem::path key_path() const { return dir_.path() / "key.sec"; }
    TempDir dir_;
};

inline std::string manifest_text(const std::string& version, const std::string& url,
                                 const std::string& signature,
                                 const std::string& platform = "linux-x86_64") {
    OrderedJson entry = {{"url", url}, {"signature", signature}};
    OrderedJson m = {{"version", version},
                     {"pub_date", "2026-03-01T12:00:00Z"},
                     {"notes", "Fixes."},
                     {"platforms", {{platform, entry}}}};
    return dump_json(m);
}

// ----- A scripted plug-in

// Opened once; every wait before and after returns once it is open.
class Latch {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class ScriptedPlugin : public UpdatePlugin {
  public:
    struct Download {
        std::vector<uint64_t> chunks;
        std::optional<uint64_t> content_length;
        bool arrives = true;   // false: the transfer breaks off before the last byte
        bool verifies = true;  // false: the signature does not match
        // Waited for before the download ends (after the chunks).
        std::shared_ptr<Latch> hold;
    };

    void add_check(Result<std::optional<UpdateRecord>> result) {
        std::lock_guard<std::mutex> lock(mutex_);
        checks_.push_back(std::move(result));
    }
    void add_download(Download d) {
        std::lock_guard<std::mutex> lock(mutex_);
        downloads_.push_back(std::move(d));
    }
    // An install result; with run_hook the before-exit hook runs first, as a real install does.
    void add_install(InstallStatus result, bool run_hook = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        installs_.push_back({std::move(result), run_hook});
    }
    std::vector<std::string> installed_bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return installed_;
    }

    // The next check waits for this latch before it answers.
    void hold_next_check(std::shared_ptr<Latch> hold) {
        std::lock_guard<std::mutex> lock(mutex_);
        check_hold_ = std::move(hold);
    }

    Result<std::optional<UpdateRecord>> check() override {
        std::shared_ptr<Latch> hold;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold = std::move(check_hold_);
        }
        if (hold) hold->wait();
        std::lock_guard<std::mutex> lock(mutex_);
        if (checks_.empty()) return std::optional<UpdateRecord>();
        auto r = std::move(checks_.front());
        checks_.pop_front();
        return r;
    }

    Result<std::string> download(const UpdateRecord& record,
                                 const DownloadProgress& progress) override {
        Download d;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!downloads_.empty()) {
                d = std::move(downloads_.front());
                downloads_.pop_front();
            }
        }
        for (uint64_t c : d.chunks) progress.chunk(c, d.content_length);
        if (d.hold) d.hold->wait();
        if (!d.arrives) return fail("connection reset");
        progress.finished();
        if (!d.verifies) return fail("signature mismatch");
        return "release " + record.version;
    }

    InstallStatus install(const UpdateRecord&, const std::string& bytes,
                          const std::function<void()>& before_exit) override {
        std::pair<InstallStatus, bool> next{fail("no install scripted"), false};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            installed_.push_back(bytes);
            if (!installs_.empty()) {
                next = std::move(installs_.front());
                installs_.pop_front();
            }
        }
        if (next.second) before_exit();
        return next.first;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<Result<std::optional<UpdateRecord>>> checks_;
    std::deque<Download> downloads_;
    std::deque<std::pair<InstallStatus, bool>> installs_;
    std::vector<std::string> installed_;
    std::shared_ptr<Latch> check_hold_;
};

inline UpdateRecord record_of(const std::string& version) {
    return UpdateRecord{version, "https://example.invalid/r.tar.gz", "sig"};
}

}  // namespace qv::test
