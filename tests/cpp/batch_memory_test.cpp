#include "application/batch_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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

}  // namespace
}  // namespace sdf::application
