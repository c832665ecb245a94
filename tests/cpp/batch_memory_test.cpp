#include "application/batch_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application/arrow_batch_builder.h"
#include "domain/column_types.h"
#include "domain/huge_pages.h"

namespace sdf::application {
namespace {

constexpr std::size_t kRegion = 2 * domain::kHugePageSize;

bool aligned(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer) % BatchArena::kAlignment == 0;
}

TEST(BatchArena, CarvesAlignedPiecesUntilFullAndIsMadeOnlyWhenLargeEnough) {
    EXPECT_EQ(BatchArena::create(kRegion - 1), nullptr);
    const std::shared_ptr<BatchArena> arena = BatchArena::create(kRegion);
    ASSERT_NE(arena, nullptr);
    std::uint8_t* first = arena->take(3);
    std::uint8_t* second = arena->take(100);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(aligned(first));
    EXPECT_TRUE(aligned(second));
    EXPECT_EQ(second - first, static_cast<std::ptrdiff_t>(BatchArena::kAlignment));
    EXPECT_TRUE(arena->holds(second + 99));
    EXPECT_EQ(arena->take(kRegion), nullptr);  // no room left for it
    const std::size_t left = kRegion - 3 * BatchArena::kAlignment;
    std::uint8_t* rest = arena->take(left);
    ASSERT_NE(rest, nullptr);
    std::memset(rest, 0xAB, left);  // all of it writable
    EXPECT_EQ(arena->take(1), nullptr);
    int elsewhere = 0;
    EXPECT_FALSE(arena->holds(&elsewhere));
}

// A buffer carves from its region while the region has room, then uses the heap; the region
// lives as long as a buffer carved from it does.
TEST(BatchArena, BuffersKeepTheirRegionAndOutgrowItIntoTheHeap) {
    std::weak_ptr<BatchArena> watched;
    ArrowBufferBytes kept;
    {
        std::shared_ptr<BatchArena> arena = BatchArena::create(kRegion);
        watched = arena;
        ArrowBufferBytes bytes{BufferAllocator<std::uint8_t>(arena)};
        bytes.reserve(1000);
        ASSERT_TRUE(arena->holds(bytes.data()));
        for (std::size_t i = 0; i < 1000; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(i));
        }
        bytes.reserve(kRegion);  // more than is left: the heap
        EXPECT_FALSE(arena->holds(bytes.data()));
        bytes.resize(16);
        ArrowBufferBytes small{BufferAllocator<std::uint8_t>(arena)};
        small.assign(bytes.begin(), bytes.end());
        EXPECT_TRUE(arena->holds(small.data()));
        kept = std::move(small);
    }
    ASSERT_FALSE(watched.expired());
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(kept[i], static_cast<std::uint8_t>(i));
    }
    kept = ArrowBufferBytes();
    EXPECT_TRUE(watched.expired());
}

// A batch large enough for a region: its buffers lie in it, aligned (in the second batch, which
// knows how much text to make room for; the first grows its text from the heap), and a column
// moved out of the batch (as a consumer may) stays readable after the rest of the batch is
// released.
TEST(BatchArena, ABatchsColumnsShareOneRegionThatOutlivesTheBatch) {
    namespace ct = domain::column_type;
    const parsing::TableDefinition table{
        "T", 1, {{"id", 0, ct::kBigInt, 0, 0, 0}, {"name", 1, ct::kNVarChar, 40, 0, 0}}, {}};
    ArrowBatchBuilder builder(table, {0, 1});
    const std::size_t rows = kRegion / sizeof(std::int64_t);
    const domain::ByteVector stored = {'a', 0, 'b', 0};
    for (int batch = 0; batch < 2; ++batch) {  // the second batch knows the text's size
        builder.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            builder.signed_integer(0, static_cast<std::int64_t>(i));
            builder.text(1, stored, false);
            builder.end_row();
        }
        ArrowArray out{};
        builder.finish(&out);
        ArrowArray& ids = *out.children[0];
        ArrowArray& names = *out.children[1];
        if (batch == 1) {
            for (const void* buffer : {ids.buffers[1], names.buffers[1], names.buffers[2]}) {
                EXPECT_TRUE(aligned(buffer));
            }
        }
        ArrowArray moved = names;
        names.release = nullptr;
        out.release(&out);
        const auto* offsets = static_cast<const std::int32_t*>(moved.buffers[1]);
        const auto* data = static_cast<const char*>(moved.buffers[2]);
        ASSERT_EQ(moved.length, static_cast<std::int64_t>(rows));
        EXPECT_EQ(std::string(data + offsets[rows - 1], data + offsets[rows]), "ab");
        moved.release(&moved);
    }
}

constexpr std::size_t kHuge = domain::kHugePageSize;

struct TakeCase {
    std::size_t kept;   // the size of the region given back
    std::size_t asked;  // the size asked for after it
    bool reused;        // whether that region is handed out again
};

// A region given back is reused for a request of up to its size and down to 4/5 of it. A request
// that no region fits first frees regions kept, the longest kept first, of at least its size
// (the process holds no more than before): here a larger region given back earlier, which fits
// none of the requests, so what is kept after the request tells which way it went.
TEST(RegionPool, ReusesARegionGivenBackForAboutTheSameSize) {
    const TakeCase cases[] = {
        {8 * kHuge, 8 * kHuge, true},      {10 * kHuge, 8 * kHuge, true},
        {10 * kHuge, 8 * kHuge - 1, true},  // rounds up to 8 huge pages: 4/5 of 10
        {10 * kHuge, 7 * kHuge, false},     // less than 4/5 of 10
        {8 * kHuge, 8 * kHuge + 1, false},  // larger than the region
        {8 * kHuge, 7 * kHuge + 1, true},   // rounds up to 8
    };
    for (const TakeCase& c : cases) {
        RegionPool pool;
        std::size_t older_size = 40 * kHuge;
        std::uint8_t* const older = pool.take(older_size);
        std::size_t size = c.kept;
        std::uint8_t* const region = pool.take(size);
        ASSERT_EQ(size, c.kept);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region) % kHuge, 0u);
        std::memset(region, 0xCD, size);  // all of it writable
        pool.give(older, older_size);
        pool.give(region, size);
        EXPECT_EQ(pool.retained(), older_size + c.kept);
        std::size_t asked = c.asked;
        std::uint8_t* const again = pool.take(asked);
        EXPECT_GE(asked, c.asked);
        EXPECT_EQ(asked % kHuge, 0u);
        EXPECT_EQ(pool.retained(), c.reused ? older_size : c.kept) << c.kept << " " << c.asked;
        if (c.reused) {
            EXPECT_EQ(again, region);
        }
        pool.give(again, asked);
    }
}

TEST(RegionPool, KeepsAtMostItsBoundAndFreesWhatItKeepsOnRelease) {
    RegionPool pool;
    const std::size_t third = RegionPool::kRetainedBytes / 2 - kHuge;  // two fit, not three
    std::vector<std::pair<std::uint8_t*, std::size_t>> regions;
    for (int i = 0; i < 3; ++i) {
        std::size_t size = third;
        regions.emplace_back(pool.take(size), size);
    }
    for (const auto& [region, size] : regions) {
        pool.give(region, size);
    }
    EXPECT_EQ(pool.retained(), 2 * third);  // the first given back went to make room
    std::size_t size = third;
    EXPECT_EQ(pool.take(size), regions[2].first);  // of two that fit equally, the last given back
    pool.give(regions[2].first, size);
    pool.release();
    EXPECT_EQ(pool.retained(), 0u);
    std::size_t too_large = RegionPool::kRetainedBytes + kHuge;
    std::uint8_t* const large = pool.take(too_large);
    pool.give(large, too_large);
    EXPECT_EQ(pool.retained(), 0u);  // more than the bound: freed at once
}

}  // namespace
}  // namespace sdf::application
