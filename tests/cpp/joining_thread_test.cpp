#include "application/joining_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace sdf::application {
namespace {

// The work of a thread is done by the time its JoiningThread is gone: when it leaves its scope,
// when a vector of them is cleared, and when one is assigned over (the old thread joined first).
TEST(JoiningThread, DestructionClearAndAssignmentWaitForTheWork) {
    const auto slow_increment = [](std::atomic<int>& counter) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        counter.fetch_add(1);
    };
    std::atomic<int> counter{0};
    { JoiningThread thread(slow_increment, std::ref(counter)); }
    EXPECT_EQ(counter.load(), 1);

    std::vector<JoiningThread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(slow_increment, std::ref(counter));
    }
    threads.clear();
    EXPECT_EQ(counter.load(), 5);

    JoiningThread first(slow_increment, std::ref(counter));
    first = JoiningThread([] {});
    EXPECT_EQ(counter.load(), 6);  // the first one's work, joined by the assignment
    JoiningThread moved(std::move(first));
    (void)moved;
}

}  // namespace
}  // namespace sdf::application
