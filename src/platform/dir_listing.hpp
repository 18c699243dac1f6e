#pragma once
// Reading a folder entry by entry: the owner of an open directory stream, each entry with the
// type the system reports for it, and the facts about an entry that folder browsing asks for,
// read relative to the open folder so a long path is resolved only once. Names are bytes, as
// the system gives them.

#include <optional>
#include <string>

#include "common/result.hpp"

namespace qv {

// What the listing says about an entry without a further look (d_type). A link may point to a
// folder; "unknown" comes from file systems that do not tell.
enum class EntryType { Folder, Link, Other, Unknown };

struct DirEntry {
    std::string name;
    EntryType type = EntryType::Unknown;
};

// Why a folder could not be opened for listing.
struct DirOpenError {
    enum class Reason { NotFound, NotADirectory, Other };
    Reason reason = Reason::Other;
    std::string message;  // "<strerror> (os error N)"
};

class DirListing {
  public:
    // Opens `path` for listing.
    static Result<DirListing, DirOpenError> open(const std::string& path);

    DirListing(DirListing&& other) noexcept;
    DirListing& operator=(DirListing&&) = delete;
    ~DirListing();

    // The next entry, "." and ".." left out; none at the end, and none when reading fails.
    std::optional<DirEntry> next();

    // Opens the entry `name` of this folder for listing.
    Result<DirListing, DirOpenError> open_child(const std::string& name) const;
    // True when the entry, links followed, is a folder (a dangling link is not).
    bool is_folder(const DirEntry& entry) const;
    // The target of the entry when it is itself a symbolic link, as the link holds it.
    std::optional<std::string> link_target(const std::string& name) const;

  private:
    explicit DirListing(void* stream) : stream_(stream) {}
    // The stream over a folder descriptor just opened (or that open's error); it owns the
    // descriptor from here on.
    static Result<DirListing, DirOpenError> from_fd(int fd);
    void* stream_ = nullptr;  // DIR*
};

}  // namespace qv
