#include "infrastructure/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "application/joining_thread.h"

namespace sdf::infrastructure {
namespace {

bool all_bytes_are(const PageBuffer& buffer, std::uint8_t value) {
    return std::all_of(buffer.bytes.begin(), buffer.bytes.end(),
                       [value](std::uint8_t b) { return b == value; });
}

// Fills `count` buffers of `cache` with `fill` and caches them as pages 0, 1, ...; returns their
// addresses.
std::set<const PageBuffer*> fill_pages(PageCache& cache, std::size_t count, std::uint8_t fill) {
    std::set<const PageBuffer*> made;
    for (std::size_t n = 0; n < count; ++n) {
        std::shared_ptr<PageBuffer> buffer = cache.take_buffer(n);
        buffer->bytes.fill(fill);
        made.insert(buffer.get());
        static_cast<void>(cache.insert(n, std::move(buffer)));
    }
    return made;
}

// The buffers of a cleared cache serve the next cache of their own kind, a decrypted page's
// wiped; never a cache of the other kind.
TEST(PageCache, BuffersOfAClearedCacheServeTheNextCacheOfTheirKind) {
    for (const bool secrets : {false, true}) {
        std::set<const PageBuffer*> first_buffers;
        {
            PageCache first(8, secrets);
            first_buffers = fill_pages(first, 4, 0xAB);
        }
        PageCache other_kind(8, !secrets);
        const std::shared_ptr<PageBuffer> foreign = other_kind.take_buffer(0);
        EXPECT_FALSE(first_buffers.contains(foreign.get())) << secrets;
        EXPECT_EQ(foreign->holds_secrets, !secrets);

        PageCache same_kind(8, secrets);
        const std::shared_ptr<PageBuffer> reused = same_kind.take_buffer(0);
        EXPECT_TRUE(first_buffers.contains(reused.get())) << secrets;
        EXPECT_EQ(reused->holds_secrets, secrets);
        if (secrets) {
            EXPECT_TRUE(all_bytes_are(*reused, 0));
        }
    }
}

// A page still read when its cache is cleared keeps its bytes: its buffer is not handed to
// another cache while the handle lives.
TEST(PageCache, APageStillReadStaysOutOfThePool) {
    PageCache first(8, false);
    std::shared_ptr<PageBuffer> buffer = first.take_buffer(0);
    buffer->bytes.fill(0xAB);
    const domain::PageHandle held = first.insert(0, std::move(buffer));
    first.clear();

    PageCache second(1024, false);
    static_cast<void>(fill_pages(second, PageCache::kMaxPooledBuffers + 8, 0xCD));
    EXPECT_TRUE(std::all_of(held.bytes().begin(), held.bytes().end(),
                            [](std::uint8_t b) { return b == 0xAB; }));
}

// The least recently used page leaves first; a page found or cached again becomes the most
// recently used, and caching a page already there keeps the copy that was there.
TEST(PageCache, EvictsTheLeastRecentlyUsedPage) {
    PageCache cache(3, false);
    static_cast<void>(fill_pages(cache, 3, 0xAB));  // pages 0, 1, 2
    EXPECT_NE(cache.find(0).data(), nullptr);
    std::shared_ptr<PageBuffer> again = cache.take_buffer(1);
    again->bytes.fill(0xCD);
    EXPECT_EQ(cache.insert(1, std::move(again)).bytes()[0], 0xAB);
    std::shared_ptr<PageBuffer> page3 = cache.take_buffer(3);
    static_cast<void>(cache.insert(3, std::move(page3)));
    EXPECT_FALSE(cache.contains(2));
    EXPECT_TRUE(cache.contains(0));
    EXPECT_TRUE(cache.contains(1));
    EXPECT_TRUE(cache.contains(3));
    EXPECT_EQ(cache.cached_pages(), 3u);
}

// A long run of finds and inserts over more pages than the cache holds, beside a plain list in
// recency order: the cache holds exactly the pages the list keeps, each with its own bytes.
TEST(PageCache, HoldsWhatARecencyListHoldsThroughManyEvictions) {
    constexpr std::size_t kCapacity = 37;
    PageCache cache(kCapacity, false);
    std::vector<std::uint64_t> recency;  // most recent first
    std::uint64_t state = 12345;
    for (int step = 0; step < 20000; ++step) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t page = (state >> 33) % 160 * 4099;  // far-apart and colliding numbers
        const auto known = std::find(recency.begin(), recency.end(), page);
        if ((state >> 20) % 3 == 0) {
            const domain::PageHandle found = cache.find(page);
            ASSERT_EQ(found.data() != nullptr, known != recency.end()) << step;
            if (known == recency.end()) {
                continue;
            }
            EXPECT_EQ(found.bytes()[0], static_cast<std::uint8_t>(page)) << step;
        } else {
            std::shared_ptr<PageBuffer> buffer = cache.take_buffer(page);
            buffer->bytes.fill(static_cast<std::uint8_t>(page));
            static_cast<void>(cache.insert(page, std::move(buffer)));
        }
        if (known != recency.end()) {
            recency.erase(known);
        }
        recency.insert(recency.begin(), page);
        if (recency.size() > kCapacity) {
            recency.pop_back();
        }
        ASSERT_EQ(cache.cached_pages(), recency.size()) << step;
    }
    for (std::uint64_t n = 0; n < 160; ++n) {
        const std::uint64_t page = n * 4099;
        EXPECT_EQ(cache.contains(page),
                  std::find(recency.begin(), recency.end(), page) != recency.end())
            << page;
    }
}

// A large cache is split into shards, a power of two of them, each of at least kMinShardPages
// pages; whatever the split, the cache holds its whole capacity and the pages used last.
TEST(PageCache, ALargeCacheIsShardedAndHoldsItsCapacityAndItsNewestPages) {
    const struct {
        std::size_t capacity;
        std::size_t shards;
    } cases[] = {{0, 1}, {64, 1}, {127, 1}, {128, 2}, {1000, 8}, {2048, 32}, {100000, 64}};
    for (const auto& c : cases) {
        PageCache cache(c.capacity, false);
        EXPECT_EQ(cache.shard_count(), c.shards) << c.capacity;
        const std::size_t pages = 3 * c.capacity + 10;
        static_cast<void>(fill_pages(cache, pages, 0xAB));
        EXPECT_EQ(cache.cached_pages(), c.capacity) << c.capacity;
        for (std::size_t n = pages - c.capacity / 2; n < pages; ++n) {
            ASSERT_TRUE(cache.contains(n)) << c.capacity << ": page " << n;
        }
        EXPECT_FALSE(cache.contains(0)) << c.capacity;
    }
}

// Threads that cache and find their own pages at once, beside one that clears the cache now and
// then, each find their pages' own bytes whenever a page is found.
TEST(PageCache, ThreadsFindTheirOwnBytesInAShardedCache) {
    PageCache cache(1024, true);
    ASSERT_GT(cache.shard_count(), 1u);
    std::atomic<bool> wrong{false};
    {
        std::vector<application::JoiningThread> threads;
        for (std::uint64_t t = 0; t < 4; ++t) {
            threads.emplace_back([&cache, &wrong, t] {
                for (std::uint64_t step = 0; step < 20000; ++step) {
                    const std::uint64_t page = t * 100000 + step % 700;
                    const domain::PageHandle found = cache.find(page);
                    if (found.data() != nullptr) {
                        if (found.bytes()[0] != static_cast<std::uint8_t>(page) ||
                            found.bytes()[4095] != static_cast<std::uint8_t>(t)) {
                            wrong = true;
                        }
                        continue;
                    }
                    std::shared_ptr<PageBuffer> buffer = cache.take_buffer(page);
                    buffer->bytes.fill(static_cast<std::uint8_t>(t));
                    buffer->bytes[0] = static_cast<std::uint8_t>(page);
                    static_cast<void>(cache.insert(page, std::move(buffer)));
                }
            });
        }
        threads.emplace_back([&cache] {
            for (int round = 0; round < 20; ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                cache.clear();
            }
        });
    }
    EXPECT_FALSE(wrong);
    EXPECT_LE(cache.cached_pages(), 1024u);
}

}  // namespace
}  // namespace sdf::infrastructure
