#include "infrastructure/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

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
        std::shared_ptr<PageBuffer> buffer = cache.take_buffer();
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
        const std::shared_ptr<PageBuffer> foreign = other_kind.take_buffer();
        EXPECT_FALSE(first_buffers.contains(foreign.get())) << secrets;
        EXPECT_EQ(foreign->holds_secrets, !secrets);

        PageCache same_kind(8, secrets);
        const std::shared_ptr<PageBuffer> reused = same_kind.take_buffer();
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
    std::shared_ptr<PageBuffer> buffer = first.take_buffer();
    buffer->bytes.fill(0xAB);
    const domain::PageHandle held = first.insert(0, std::move(buffer));
    first.clear();

    PageCache second(1024, false);
    static_cast<void>(fill_pages(second, PageCache::kMaxPooledBuffers + 8, 0xCD));
    EXPECT_TRUE(std::all_of(held.bytes().begin(), held.bytes().end(),
                            [](std::uint8_t b) { return b == 0xAB; }));
}

}  // namespace
}  // namespace sdf::infrastructure
