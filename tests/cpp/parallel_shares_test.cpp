/*
 * Exercises run_in_shares, which splits a range of items and hands each share to a callback as a
 * first index and a count. One test checks that the shares cover the range without gaps or
 * overlap, the other how an exception reaches the caller. Callbacks may run at the same time, so
 * the state they update is atomic or guarded by a mutex.
 */
#include "application/parallel_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace sdf::application {
namespace {

TEST(RunInShares, EveryItemIsWorkedOnExactlyOnce) {
    struct Case {
        std::uint64_t total;
        std::uint64_t minimum_share;
    };
    // 127 items with a minimum of 128 must arrive as one share of 127; 1001 items allow at most 7
    // shares, since 8 * 128 is 1024.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{7, 1}, Case{127, 128}, Case{256, 128},
                         Case{1001, 128}, Case{100000, 1}}) {
        SCOPED_TRACE(testing::Message()
                     << c.total << " items, shares of at least " << c.minimum_share);
        std::vector<std::atomic<int>> seen(c.total);
        std::atomic<std::uint64_t> calls{0};
        run_in_shares(c.total, c.minimum_share, [&](std::uint64_t first, std::uint64_t count) {
            ++calls;
            EXPECT_GE(count, std::min(c.minimum_share, c.total));
            for (std::uint64_t i = first; i < first + count; ++i) {
                ++seen[i];
            }
        });
        for (std::uint64_t i = 0; i < c.total; ++i) {
            ASSERT_EQ(seen[i].load(), 1) << "item " << i;
        }
        EXPECT_EQ(calls.load() == 0, c.total == 0);
    }
}

TEST(RunInShares, AFailingShareIsRethrownAfterTheOthersEnd) {
    std::mutex lock;
    std::uint64_t items_done = 0;
    std::uint64_t items_failed = 0;
    EXPECT_THROW(run_in_shares(4096, 1,
                               [&](std::uint64_t first, std::uint64_t count) {
                                   const std::lock_guard guard(lock);
                                   // Exactly one share ends at the last item however the range is
                                   // split, so just one throws. Unwinding releases the guard,
                                   // which lets the other shares go on.
                                   if (first + count == 4096) {
                                       items_failed = count;
                                       throw std::runtime_error("the last share fails");
                                   }
                                   items_done += count;
                               }),
                 std::runtime_error);
    // Every share but the failing one ran to its end before the call returned.
    const std::lock_guard guard(lock);
    EXPECT_GT(items_failed, 0u);
    EXPECT_EQ(items_done + items_failed, 4096u);
}

}  // namespace
}  // namespace sdf::application
