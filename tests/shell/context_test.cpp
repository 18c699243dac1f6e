// The application context is made on a thread of its own with an 8 MiB stack; a failure while
// making it comes back as one error text.

#include "shell/context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace qv::shell {
namespace {

TEST(ContextThread, BuildsOnAnEightMebibyteStackAndHandsTheContextBack) {
    size_t stack = 0;
    std::thread::id where;
    auto made = build_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        where = std::this_thread::get_id();
        AppContext c = generated_context();
        c.product_name = "built there";
        return c;
    });
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->product_name, "built there");
    EXPECT_GE(stack, kContextStackSize);
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_EQ(made->identifier, "com.mirtoll.quorvane");
    EXPECT_FALSE(made->assets.empty());
}

TEST(ContextThread, APanicWhileBuildingIsOneErrorText) {
    auto made =
        build_context_on_thread([]() -> AppContext { throw std::runtime_error("bad manifest"); });
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "the generated context panicked during its creation: bad manifest");
}

}  // namespace
}  // namespace qv::shell
