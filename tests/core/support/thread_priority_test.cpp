#include "core/support/thread_priority.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace qor::thread_priority {
namespace {

constexpr int LEAST_SHARE = 19;

int background_of(int main_niceness)
{
    return std::min(main_niceness + BACKGROUND_NICENESS, LEAST_SHARE);
}

TEST(ThreadPriority, ABackgroundThreadYieldsTenStepsToTheMainOneWhateverMadeIt)
{
    const int main_niceness = niceness();
    int first = -100;
    int again = -100;
    int made_by_background = -100;
    std::thread([&] {
        make_background();
        first = niceness();
        make_background();
        again = niceness();
        // A pool's thread can be made by a background one and inherit its niceness: it is not lowered twice.
        std::thread([&] {
            make_background();
            made_by_background = niceness();
        }).join();
    }).join();
    EXPECT_EQ(first, background_of(main_niceness));
    EXPECT_EQ(again, first);
    EXPECT_EQ(made_by_background, first);
    EXPECT_EQ(niceness(), main_niceness) << "the main thread keeps its share";
}

} // namespace
} // namespace qor::thread_priority
