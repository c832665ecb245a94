/*
 * Checks how a stored long value is turned into a readable source. Up to 248 bytes come straight
 * from the row's reference; longer values are chains of data pages, listed in the reference for up
 * to 93 pages and in a separate index page beyond that. The fixture writes pages into a fake
 * storage and maps their logical ids in a fake resolver, then tests hand a packed reference and a
 * length to the registry. Results are read back through the source and through append_value, which
 * must agree on bytes and on errors. Read counts and read-ahead hints kept by the storage show
 * which pages were touched and when.
 */
#include "parsing/lob_chain_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "domain/errors.h"
#include "domain/row_values.h"
#include "fake_page_storage.h"
#include "row_test_support.h"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using test::FakePageStorage;
using test::MapResolver;

constexpr char kChainError[] =
    "invalid .sdf structure: LOB value chain could not be fully resolved";
// Value bytes start at offset 16 of a data page, so 16 + 4080 ends at byte 4096.
constexpr std::uint64_t kPerPage = 4080;
constexpr std::uint32_t kFirstDataId = 10000;
constexpr std::uint32_t kIndexId = 9000;

// Byte i of every test value.
std::uint8_t value_byte(std::uint64_t i) {
    // The product alone repeats every 256 bytes; the i / 251 term shifts it, so misplaced pages
    // show up. Byte 256 is 1792 + 1, which is 1 and not 0 again, and byte 4080, the first of the
    // second page, is 160.
    return static_cast<std::uint8_t>(i * 7 + i / 251);
}

ByteVector value_bytes(std::uint64_t length) {
    ByteVector v(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        v[i] = value_byte(i);
    }
    return v;
}

// A packed list of `ids` in a buffer of `size` bytes (zero-filled beyond the list).
ByteVector packed(const std::vector<std::uint32_t>& ids, std::size_t size) {
    // `size` must have room for the list: three ids share 8 bytes.
    ByteVector bytes(size, 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        test::put_packed_entry(bytes, 0, i, ids[i]);
    }
    return bytes;
}

// Takes its bytes by value, so the caller's list stays whole. Cutting 8 bytes to 7 leaves the word
// that holds three ids incomplete.
ByteVector truncated(ByteVector bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

class LobChainRegistryTest : public ::testing::Test {
protected:
    // Writes `length` value bytes over ceil(length / 4080) data pages, each mapped under
    // kFirstDataId + k, and returns their logical ids in value order.
    std::vector<std::uint32_t> write_value(std::uint64_t length) {
        std::vector<std::uint32_t> ids;
        // Length 4080 stops after one page; 4081 takes a second page holding a single byte; 0
        // writes none.
        for (std::uint64_t k = 0; k * kPerPage < length; ++k) {
            const std::size_t n = storage->add_page();
            // Ids start from the same number on each call, so a second call in one test would
            // remap the first value's ids to new pages.
            const auto id = static_cast<std::uint32_t>(kFirstDataId + k);
            test::set_own_logical_id(storage->page(n), id);
            test::set_page_kind(storage->page(n), parsing::page_kind::kLongValueData);
            // The last page is filled only up to `length`.
            for (std::uint64_t i = k * kPerPage; i < length && i < (k + 1) * kPerPage; ++i) {
                storage->page(n)[16 + (i - k * kPerPage)] = value_byte(i);
            }
            resolver->map[id] = n;
            ids.push_back(id);
        }
        return ids;
    }
    // An index page (kind `kind`) mapped under kIndexId that lists `ids` from offset 16.
    void write_index(const std::vector<std::uint32_t>& ids, std::uint8_t kind = 0x90) {
        const std::size_t n = storage->add_page();
        test::set_own_logical_id(storage->page(n), kIndexId);
        test::set_page_kind(storage->page(n), kind);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            test::put_packed_entry(storage->page(n), 16, i, ids[i]);
        }
        resolver->map[kIndexId] = n;
    }
    // The chain fails the row; a registry that defers the error gives a value of the same
    // length whose reads fail with it. Reading the value at once fails with it in either.
    void expect_chain_error(const ByteVector& reference, std::uint64_t length, const char* name,
                            const char* error = kChainError) {
        // Hides the constant of the same name, so the comparisons below use the message passed in,
        // which differs when the index page itself is at fault.
        const char* kChainError = error;
        try {
            registry.make_source(reference, length);
            ADD_FAILURE() << name << ": made a source";
        } catch (const domain::InvalidSdfException& e) {
            EXPECT_STREQ(e.what(), kChainError) << name;
        }
        // Shares the storage and resolver of the strict registry, so the two differ only in when
        // the error appears.
        LobChainRegistry deferring(storage, resolver,
                                   LobChainRegistry::UnresolvedChains::kFailValueReads);
        // append_value has to deliver the bytes at once and so has nothing to defer: both
        // registries must throw here.
        for (LobChainRegistry* reader : {&registry, &deferring}) {
            ByteVector out;
            try {
                reader->append_value(reference, length, out);
                ADD_FAILURE() << name << ": read an unresolvable value at once";
            } catch (const domain::InvalidSdfException& e) {
                EXPECT_STREQ(e.what(), kChainError) << name;
            }
        }
        // Stands outside a try block because it must not throw. The source reports the full length
        // but a single chunk, whatever the length, and reading that chunk raises the error.
        const auto source = deferring.make_source(reference, length);
        EXPECT_EQ(source->size(), length) << name;
        ASSERT_EQ(source->chunk_count(), 1u) << name;
        try {
            source->read_chunk(0);
            ADD_FAILURE() << name << ": read an unresolvable value";
        } catch (const domain::InvalidSdfException& e) {
            EXPECT_STREQ(e.what(), kChainError) << name;
        }
    }

    // Declared before the registry, whose initialiser uses both pointers; members are built in
    // declaration order. A test that replaces the storage must also rebuild the registry, which
    // otherwise keeps the old one.
    std::shared_ptr<FakePageStorage> storage = std::make_shared<FakePageStorage>(1);
    std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
    LobChainRegistry registry{storage, resolver};
};

// ---- values held in the row --------------------------------------------------------------

TEST_F(LobChainRegistryTest, ShortValuesAreHeldInline) {
    // `held` is the smaller of the length and the reference size: 10 and 4 give 4, 5 and 20 give
    // 5.
    const struct {
        std::uint64_t length;
        std::size_t reference_size;
        std::size_t held;
    } cases[] = {
        {0, 0, 0},       {1, 1, 1},
        {248, 248, 248}, {10, 4, 4},  // length beyond the reference: only the reference's bytes
        {5, 20, 5},                   // reference beyond the length: only `length` bytes
        {248, 0, 0},
    };
    for (const auto& c : cases) {
        const ByteVector reference = value_bytes(c.reference_size);
        const auto source = registry.make_source(reference, c.length);
        ASSERT_NE(dynamic_cast<const LobChainRegistry::InlineLobSource*>(source.get()), nullptr);
        EXPECT_EQ(source->size(), c.held);
        // An empty value has no chunks, yet asking it for chunk 0 still returns empty bytes.
        EXPECT_EQ(source->chunk_count(), c.held == 0 ? 0u : 1u);
        const ByteVector expected(reference.begin(), reference.begin() + c.held);
        EXPECT_EQ(source->read_chunk(0), expected);
        EXPECT_EQ(source->read_chunk(9), expected) << "an inline chunk ignores its index";
        EXPECT_EQ(domain::LazyLob(source, false, false).read_all(), expected);
        ByteVector appended = {0x55};  // appended to what the buffer holds
        registry.append_value(reference, c.length, appended);
        EXPECT_EQ(appended.size(), c.held + 1);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), appended.begin() + 1));
    }
    // Checked after the loop, so it covers all cases together: inline values need neither an id
    // lookup nor a page.
    EXPECT_EQ(resolver->calls.load(), 0u);
    EXPECT_EQ(storage->read_count(), 0u);
}

// ---- chains ------------------------------------------------------------------------------

TEST_F(LobChainRegistryTest, ChainsAtTheirSizeBoundaries) {
    const struct {
        std::uint64_t length;
        std::size_t pages;
        bool through_index;
    } cases[] = {
        {249, 1, false},    {4080, 1, false},      {4081, 2, false},
        {8160, 2, false},   {379440, 93, false},    // 93 ids fill the 248-byte reference exactly
        {379441, 94, true}, {6230160, 1527, true},  // the most an index page lists
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Each case starts afresh because write_value reuses the same ids. The registry is rebuilt
        // to point at the new storage.
        storage = std::make_shared<FakePageStorage>(1);
        resolver->map.clear();
        registry = LobChainRegistry(storage, resolver);
        const std::vector<std::uint32_t> ids = write_value(c.length);
        ASSERT_EQ(ids.size(), c.pages);
        ByteVector reference;
        if (c.through_index) {
            write_index(ids);
            reference = packed({kIndexId}, 8);
        } else {
            // Rounds up to whole 8-byte words of three ids: 1 or 2 ids take 8 bytes, 93 take 248.
            reference = packed(ids, (ids.size() + 2) / 3 * 8);
        }
        storage->reset_read_counts();

        const auto source = registry.make_source(reference, c.length);
        // The one read allowed is the index page, needed to learn the ids.
        EXPECT_EQ(storage->read_count(), c.through_index ? 1u : 0u)
            << "making a source reads no data page";
        ASSERT_NE(dynamic_cast<const LobChainRegistry::ChainLobSource*>(source.get()), nullptr);
        EXPECT_EQ(source->size(), c.length);
        ASSERT_EQ(source->chunk_count(), c.pages);
        for (std::size_t k = 0; k + 1 < c.pages; ++k) {
            EXPECT_EQ(source->read_chunk(k).size(), kPerPage);
        }
        // For 4081 bytes on 2 pages this is 1; for 8160 it is a full 4080.
        const std::uint64_t last = c.length - kPerPage * (c.pages - 1);
        EXPECT_EQ(source->read_chunk(c.pages - 1).size(), last);
        EXPECT_EQ(domain::LazyLob(source, false, false).read_all(), value_bytes(c.length));
        ByteVector appended;
        registry.append_value(reference, c.length, appended);
        EXPECT_EQ(appended, value_bytes(c.length));
    }
}

// Reading a value from its first chunk on names its pages to the storage 32 at a time, the
// last time only those left; read whole, the same.
TEST_F(LobChainRegistryTest, ReadingAValueNamesItsPagesAheadThirtyTwoAtATime) {
    // Seventy pages split into windows of 32, 32 and 6, and their ids still fit in the reference,
    // so no index page is involved.
    const std::uint64_t length = 70 * kPerPage;
    const std::vector<std::uint32_t> ids = write_value(length);
    const ByteVector reference = packed(ids, (ids.size() + 2) / 3 * 8);
    std::vector<std::uint64_t> chain;
    for (const std::uint32_t id : ids) {
        // Hints carry storage page numbers, not logical ids, so the ids are translated first.
        chain.push_back(resolver->map.at(id));
    }
    const std::vector<std::vector<std::uint64_t>> windows = {
        {chain.begin(), chain.begin() + 32},
        {chain.begin() + 32, chain.begin() + 64},
        {chain.begin() + 64, chain.end()}};

    EXPECT_EQ(domain::LazyLob(registry.make_source(reference, length), false, false).read_all(),
              value_bytes(length));
    EXPECT_EQ(storage->read_ahead_hints(), windows);
    ByteVector appended;
    registry.append_value(reference, length, appended);
    EXPECT_EQ(appended, value_bytes(length));
    // Hints pile up across both reads, so the second read must add the same three windows again.
    std::vector<std::vector<std::uint64_t>> twice = windows;
    twice.insert(twice.end(), windows.begin(), windows.end());
    EXPECT_EQ(storage->read_ahead_hints(), twice);
}

TEST_F(LobChainRegistryTest, ChunksPastTheChainAreEmptyAndReadNothing) {
    // One byte over a page gives chunks 0 and 1, which makes 2 the first index past the chain.
    const std::vector<std::uint32_t> ids = write_value(4081);
    const auto source = registry.make_source(packed(ids, 8), 4081);
    storage->reset_read_counts();
    EXPECT_TRUE(source->read_chunk(2).empty());
    // Multiplying this index by the page's 4080 bytes would wrap around in 64 bits.
    EXPECT_TRUE(source->read_chunk(std::numeric_limits<std::uint64_t>::max()).empty());
    EXPECT_EQ(storage->read_count(), 0u);
}

// A chain must yield as many pages as the length calls for. A bad id is an error wherever it
// stands and never shortens the value, even with mapped ids after it.
TEST_F(LobChainRegistryTest, UnresolvableChainsFail) {
    const std::vector<std::uint32_t> three = write_value(3 * kPerPage);
    const std::uint64_t kLong = 379441;  // 94 pages, listed in an index page
    const struct {
        const char* name;
        ByteVector reference;
        std::uint64_t length;
    } cases[] = {
        {"end marker before the last id", packed({three[0], 0xFFFFF, three[2]}, 8), 3 * kPerPage},
        {"unmapped id before mapped ones", packed({three[0], 4242, three[2]}, 8), 3 * kPerPage},
        {"id 0", packed({three[0], three[1], 0}, 8), 3 * kPerPage},
        {"reference shorter than the list", truncated(packed(three, 8), 7), 3 * kPerPage},
        {"more pages than the reference lists", packed(three, 8), 4 * kPerPage},
        {"no index reference", {}, kLong},
        {"index id is the end marker", packed({0xFFFFF}, 8), kLong},
        {"index id unmapped", packed({kIndexId + 1}, 8), kLong},
    };
    for (const auto& c : cases) {
        expect_chain_error(c.reference, c.length, c.name);
    }
}

TEST_F(LobChainRegistryTest, ChainNamingAPageTwiceFails) {
    // Two ids of one page (or one id twice): a few pages would otherwise describe a value of
    // megabytes, e.g. an index page listing one data page 1527 times.
    const std::vector<std::uint32_t> three = write_value(3 * kPerPage);
    // Id 10007 belongs to none of the three pages written, so it becomes a second name for the
    // first page. Repeats must therefore be found by page, not just by id.
    resolver->map[kFirstDataId + 7] = resolver->map[three[0]];
    for (const std::uint32_t again : {three[0], kFirstDataId + 7}) {
        const ByteVector reference = packed({three[0], three[1], again}, 8);
        try {
            registry.make_source(reference, 3 * kPerPage);
            ADD_FAILURE() << again << ": made a source";
        } catch (const domain::InvalidSdfException& e) {
            EXPECT_STREQ(e.what(), "invalid .sdf structure: LOB value chain names a page twice");
        }
        ByteVector out;
        EXPECT_THROW(registry.append_value(reference, 3 * kPerPage, out),
                     domain::InvalidSdfException);
    }
}

TEST_F(LobChainRegistryTest, IndexPageOfAnotherKindFails) {
    // The list itself is valid, so only the page kind can cause the failure.
    write_index(write_value(379441), 0x40);
    // The index page is the last page added.
    const std::string error = "invalid .sdf structure: page " +
                              std::to_string(storage->page_count() - 1) +
                              " (logical 9000) of a long value's index: kind 0x40 found, 0x90 "
                              "expected";
    expect_chain_error(packed({kIndexId}, 8), 379441, "index page of kind 0x40", error.c_str());
}

TEST_F(LobChainRegistryTest, IndexListEndingEarlyFails) {
    std::vector<std::uint32_t> ids = write_value(379441);
    // Entry 50 of 94 becomes the end marker while the entries after it stay valid.
    ids[50] = 0xFFFFF;
    write_index(ids);
    expect_chain_error(packed({kIndexId}, 8), 379441, "index list with an end marker");
}

TEST_F(LobChainRegistryTest, ValuesBeyondTheIndexPageCannotBeRead) {
    // One byte more than 1527 pages hold: only 1527 ids are ever read.
    write_index(write_value(6230161));
    // The 1528th id does fit on the page, in the word from 4088 to 4096, but it lies past the
    // entries that are read, so the chain comes up one page short.
    expect_chain_error(packed({kIndexId}, 8), 6230161, "1528 pages");
}

// ---- ownership and errors of reading -----------------------------------------------------

TEST_F(LobChainRegistryTest, ChainSourceKeepsTheStorageAlive) {
    const std::vector<std::uint32_t> ids = write_value(5000);
    // Watches the storage without owning it.
    const std::weak_ptr<FakePageStorage> watch = storage;
    std::shared_ptr<const domain::ILazyLobSource> source =
        registry.make_source(packed(ids, 8), 5000);

    // Every other owner lets go: the test fixture's pointer and the registry.
    storage.reset();
    // Assigning over the registry drops its hold on the first storage, leaving the source as the
    // only owner.
    registry = LobChainRegistry(std::make_shared<FakePageStorage>(), resolver);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(domain::LazyLob(source, false, false).read_all(), value_bytes(5000));

    source.reset();
    // Shows that the source was the last owner; the temporary LazyLob above is already gone.
    EXPECT_TRUE(watch.expired());
}

TEST_F(LobChainRegistryTest, StorageErrorsPassThroughWhenReading) {
    // Length 300 is too long to be inline, so the id is resolved to page 500. Making the source
    // succeeds because no data page is read yet; the storage's own exception then arrives
    // unchanged.
    resolver->map[kFirstDataId] = 500;  // past the end of the storage
    const auto source = registry.make_source(packed({kFirstDataId}, 8), 300);
    EXPECT_THROW(source->read_chunk(0), std::out_of_range);
}

// Each pointer is null in turn while the other is valid, so both checks are exercised separately.
TEST(LobChainRegistryConstruction, NeedsStorageAndResolver) {
    EXPECT_THROW(LobChainRegistry(nullptr, std::make_shared<MapResolver>()), std::invalid_argument);
    EXPECT_THROW(LobChainRegistry(std::make_shared<FakePageStorage>(), nullptr),
                 std::invalid_argument);
}

}  // namespace
}  // namespace sdf::parsing
