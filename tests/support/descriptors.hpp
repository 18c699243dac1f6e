#pragma once
// Every descriptor this process may open, taken: the soft limit is lowered to 256 (the hard limit
// stays) and the rest filled with copies of standard input. release(), or the end of the scope
// however the test ends, closes them and puts the limit back.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.hpp"

namespace qv::test {

class DescriptorsTaken {
  public:
    DescriptorsTaken() {
        if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
        rlimit low{256, before_.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        lowered_ = true;
        for (UniqueFd fd(::dup(0)); fd; fd = UniqueFd(::dup(0))) taken_.push_back(std::move(fd));
        full_ = errno == EMFILE;
    }
    ~DescriptorsTaken() { release(); }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

    // True when every descriptor the lowered limit allows is taken.
    bool full() const { return full_; }

    // Lets one descriptor go: the next open succeeds, the one after fails.
    void free_one() {
        if (!taken_.empty()) taken_.pop_back();
    }

    void release() {
        taken_.clear();
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &before_);
        lowered_ = false;
    }

  private:
    rlimit before_{};
    bool lowered_ = false;
    bool full_ = false;
    std::vector<UniqueFd> taken_;
};

}  // namespace qv::test
