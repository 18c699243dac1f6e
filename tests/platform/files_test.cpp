#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

namespace qv {
namespace {

// The work runs on a thread of its own: an exception there is answered as an OS error number,
// never the end of the program.
TEST(OwnDescriptors, AnExceptionOfTheWorkIsAnErrorValue) {
    struct Case {
        const char* what;
        std::function<int()> run;
        int answer;
    } cases[] = {
        {"an answer", [] { return 7; }, 7},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, ENOMEM},
        {"a system error",
         []() -> int { throw std::system_error(EMFILE, std::generic_category()); }, EMFILE},
        {"anything else", []() -> int { throw std::runtime_error("broken"); }, EIO},
    };
    for (const auto& c : cases) {
        auto answered = run_with_own_descriptors(c.run);
        ASSERT_TRUE(answered) << c.what;
        EXPECT_EQ(*answered, c.answer) << c.what;
    }
}

}  // namespace
}  // namespace qv
