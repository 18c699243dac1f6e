#include "update/release_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "common/os_error.hpp"
#include "update/program_folder.hpp"

namespace qv {

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// libarchive leaves the text unset for some failures (an archive ending inside a pax header).
std::string error_of(archive* a) {
    if (const char* text = archive_error_string(a)) return text;
    if (int e = archive_errno(a)) return os_error_text(e);
    return "no reason given";
}

Result<Reader> open_reader(std::string_view bytes) {
    Reader r(archive_read_new(), &archive_read_free);
    if (!r) return fail("libarchive cannot make a reader");
    archive_read_support_filter_gzip(r.get());
    archive_read_support_format_tar(r.get());
    if (archive_read_open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail("the release is not a .tar.gz: " + error_of(r.get()));
    }
    return r;
}

// The entry's name without "./" prefixes; empty for the archive's own top folder.
std::string plain_name(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw ? raw : "";
    while (name.substr(0, 2) == "./") name.remove_prefix(2);
    if (name == ".") name = "";
    return std::string(name);
}

bool is_release_file(std::string_view name) {
    return std::find(kReleaseFiles.begin(), kReleaseFiles.end(), name) != kReleaseFiles.end();
}

// One pass over the headers: every entry is a release file, once, as a plain regular file.
Status check_entries(std::string_view bytes) {
    auto reader = open_reader(bytes);
    if (!reader) return fail(reader.error());
    std::set<std::string> seen;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader->get(), &entry)) == ARCHIVE_OK) {
        std::string name = plain_name(entry);
        if (name.empty() && archive_entry_filetype(entry) == AE_IFDIR) continue;
        if (!is_release_file(name)) {
            return fail("the release holds \"" + name + "\", which is not part of a release");
        }
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) ||
            archive_entry_symlink(entry)) {
            return fail("the release's \"" + name + "\" is not a regular file");
        }
        if (!seen.insert(name).second) return fail("the release holds \"" + name + "\" twice");
    }
    if (rc != ARCHIVE_EOF) {
        return fail("the release archive is damaged: " + error_of(reader->get()));
    }
    for (auto name : kReleaseFiles) {
        if (!seen.count(std::string(name))) {
            return fail("the release lacks \"" + std::string(name) + "\"");
        }
    }
    return {};
}

Status copy_data(archive* from, archive* to) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    while ((rc = archive_read_data_block(from, &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(to, block, size, offset) != ARCHIVE_OK) {
            return fail("cannot write the release: " + error_of(to));
        }
    }
    if (rc != ARCHIVE_EOF) {
        return fail("the release archive is damaged: " + error_of(from));
    }
    return {};
}

}  // namespace

Status extract_release(std::string_view bytes, const std::filesystem::path& folder) {
    if (auto s = check_entries(bytes); !s) return s;
    auto reader = open_reader(bytes);
    if (!reader) return fail(reader.error());
    Writer writer(archive_write_disk_new(), &archive_write_free);
    if (!writer) return fail("libarchive cannot make a writer");
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                          ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_PERM);

    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader->get(), &entry) == ARCHIVE_OK) {
        std::string name = plain_name(entry);
        if (name.empty()) continue;  // the top folder, checked above
        std::filesystem::path target = folder / name;
        archive_entry_set_pathname(entry, target.c_str());
        archive_entry_set_perm(entry, name == kDesktopEntry ? 0644 : 0755);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail("cannot write the release: " + error_of(writer.get()));
        }
        if (auto s = copy_data(reader->get(), writer.get()); !s) return s;
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail("cannot write the release: " + error_of(writer.get()));
        }
        if (auto s = flush_file(target); !s) return s;
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return fail("cannot write the release: " + error_of(writer.get()));
    }
    return {};
}

}  // namespace qv
