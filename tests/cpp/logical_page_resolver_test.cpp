#include "parsing/logical_page_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "domain/errors.h"
#include "fake_page_storage.h"

namespace sdf::parsing {
namespace {

using test::FakePageStorage;

// This text and the next are compared in full with the exception's what(), so rewording a message
// in the resolver means changing it here too.
constexpr const char* kMapAError =
    "invalid .sdf structure: header page Map A pointer does not reference a valid Map A page";
constexpr const char* kMapBError =
    "invalid .sdf structure: Map A slot 0 does not reference a valid Map B page";

// Page 0 the header, pointing at the Map A page on page 1, whose slot 0 names the Map B page on
// page 2. Further pages are zero.
constexpr std::uint32_t kMapAPage = 1;
constexpr std::uint32_t kMapBPage = 2;

// Builds the smallest valid map. Pages 1 and 2 are written whatever the count, so page_count must
// be at least 3. The own ids, 1 for Map A and 2 for Map B, happen to equal the page numbers here.
// No Map B entry is set, so a test adds those it wants to resolve.
FakePageStorage make_mapped_file(std::size_t page_count) {
    FakePageStorage storage(page_count);
    test::put_u32(storage.page(0), 44, kMapAPage);
    auto map_a = storage.page(kMapAPage);
    test::set_page_kind(map_a, page_kind::kMapA);
    test::set_own_logical_id(map_a, 1);
    test::put_packed_entry(map_a, 16, 0, kMapBPage);
    auto map_b = storage.page(kMapBPage);
    test::set_page_kind(map_b, page_kind::kMapB);
    test::set_own_logical_id(map_b, 2);
    return storage;
}

// Runs f and returns the message of the InvalidSdfException it throws. When nothing is thrown the
// placeholder comes back, so the caller's comparison fails with a readable text. An exception of
// another type is not caught here and fails the test itself.
template <typename F>
std::string invalid_sdf_message(F&& f) {
    try {
        f();
    } catch (const domain::InvalidSdfException& e) {
        return e.what();
    }
    return "<no InvalidSdfException>";
}

// Ids 1 and 2 are the map pages themselves; slot 0's Map B page covers 1027 to 2553, one id per
// entry. Id 1031 is therefore entry 1031 - 1027 = 4, and 2553 is entry 1526, the last one.
TEST(LogicalPageResolver, MapsTheMapPagesAndSlotZeroEntries) {
    FakePageStorage storage = make_mapped_file(10);
    auto map_b = storage.page(kMapBPage);
    test::put_packed_entry(map_b, 16, 0, 5);
    test::put_packed_entry(map_b, 16, 4, 6);
    test::put_packed_entry(map_b, 16, 1526, 7);  // the last entry, in the word ending at 4088
    LogicalPageResolver resolver;

    EXPECT_EQ(resolver.resolve(storage, 1), std::optional<std::uint64_t>(kMapAPage));
    EXPECT_EQ(resolver.resolve(storage, 2), std::optional<std::uint64_t>(kMapBPage));
    EXPECT_EQ(resolver.resolve(storage, 1027), std::optional<std::uint64_t>(5));
    EXPECT_EQ(resolver.resolve(storage, 1031), std::optional<std::uint64_t>(6));
    EXPECT_EQ(resolver.resolve(storage, 2553), std::optional<std::uint64_t>(7));
    // Each id is unmapped for its own reason: 0, 3 and 1026 lie outside the ranges the map covers,
    // 1028 has a zero entry, 2554 falls to Map A slot 2, which is zero, and 0xFFFFFFFF lies beyond
    // what the last slot covers.
    for (const std::uint32_t unmapped : {0u, 3u, 1026u, 1028u, 2554u, 0xFFFFFFFFu}) {
        EXPECT_EQ(resolver.resolve(storage, unmapped), std::nullopt) << unmapped;
    }
}

// From slot 2 on, slot s covers the 1527 ids starting at 2554 + (s - 2) * 1527. Slot 0's range
// ends at 2553, so no id is left over for slot 1.
TEST(LogicalPageResolver, MapASlotsFromTwoOnCoverConsecutiveRanges) {
    FakePageStorage storage = make_mapped_file(12);
    auto map_a = storage.page(kMapAPage);
    test::put_packed_entry(map_a, 16, 1, 3);     // slot 1: never consulted
    test::put_packed_entry(map_a, 16, 2, 4);     // 2554 .. 4080
    test::put_packed_entry(map_a, 16, 3, 5);     // 4081 .. 5607
    test::put_packed_entry(map_a, 16, 1529, 6);  // the last slot, in the word ending at 4096
    // Page 3 carries an entry so that a resolver consulting slot 1 would have something to find;
    // the read count below shows the page is not touched.
    test::put_packed_entry(storage.page(3), 16, 0, 10);
    // Only slot 0's Map B page is checked for its id; the others for their kind.
    for (const std::size_t page : {4, 5, 6}) {
        test::set_page_kind(storage.page(page), page_kind::kMapB);
    }
    test::put_packed_entry(storage.page(4), 16, 0, 8);
    // Slot 3 starts at 4081, so entry 1526 is id 4081 + 1526 = 5607, the last of its range.
    test::put_packed_entry(storage.page(5), 16, 1526, 9);
    test::put_packed_entry(storage.page(6), 16, 2, 11);
    LogicalPageResolver resolver;

    EXPECT_EQ(resolver.resolve(storage, 2554), std::optional<std::uint64_t>(8));
    EXPECT_EQ(resolver.resolve(storage, 5607), std::optional<std::uint64_t>(9));
    // Slot 1529 is 1527 slots after slot 2, which gives the product; the 2 added selects entry 2
    // of page 6. The id is 2334285.
    EXPECT_EQ(resolver.resolve(storage, 2554u + 1527u * 1527u + 2u),
              std::optional<std::uint64_t>(11));
    EXPECT_EQ(storage.read_count(3), 0u);
    // Filling later slots must not leak into slot 0's range, whose Map B page is still empty.
    EXPECT_EQ(resolver.resolve(storage, 1027), std::nullopt);
}

TEST(LogicalPageResolver, AMapBPageServesOnlyTheFirstSlotThatNamesIt) {
    // A damaged Map A naming one page from many slots must not map 1527 ids per slot onto it.
    FakePageStorage storage = make_mapped_file(8);
    auto map_a = storage.page(kMapAPage);
    test::put_packed_entry(map_a, 16, 2, 4);          // 2554 .. 4080
    test::put_packed_entry(map_a, 16, 3, 4);          // the same page again
    test::put_packed_entry(map_a, 16, 4, kMapBPage);  // slot 0's page again
    test::set_page_kind(storage.page(4), page_kind::kMapB);
    test::put_packed_entry(storage.page(4), 16, 0, 5);
    test::put_packed_entry(storage.page(kMapBPage), 16, 0, 6);
    LogicalPageResolver resolver;

    EXPECT_EQ(resolver.resolve(storage, 1027), std::optional<std::uint64_t>(6));
    EXPECT_EQ(resolver.resolve(storage, 2554), std::optional<std::uint64_t>(5));
    // Id 4081 is entry 0 of slot 3. Page 4 holds a 5 there, but that page already serves slot 2,
    // so the id counts as unmapped and no error is raised.
    EXPECT_EQ(resolver.resolve(storage, 2554 + 1527), std::nullopt);
    // Id 5608 is entry 0 of slot 4, which names slot 0's page; the 6 stored there stays reachable
    // through id 1027 alone.
    EXPECT_EQ(resolver.resolve(storage, 2554 + 2 * 1527), std::nullopt);
}

// Entries naming pages past the end of the file (a truncated file) raise when an id needs them,
// naming the entry; ids that do not need them resolve as before.
TEST(LogicalPageResolver, EntriesPastTheEndRaiseWhenNeeded) {
    constexpr std::size_t kPages = 8;
    FakePageStorage storage = make_mapped_file(kPages);
    auto map_b = storage.page(kMapBPage);
    test::put_packed_entry(map_b, 16, 0, kPages - 1);
    test::put_packed_entry(map_b, 16, 1, kPages);
    test::put_packed_entry(map_b, 16, 2, 0xFFFFF);
    test::put_packed_entry(storage.page(kMapAPage), 16, 2, kPages);
    LogicalPageResolver resolver;

    EXPECT_EQ(resolver.resolve(storage, 1027), std::optional<std::uint64_t>(kPages - 1));
    EXPECT_EQ(invalid_sdf_message([&] { resolver.resolve(storage, 1028); }),
              "invalid .sdf structure: the page map entry of logical page 1028 names page 8, "
              "past the end of the file (8 pages); the file is truncated or damaged");
    EXPECT_EQ(invalid_sdf_message([&] { resolver.resolve(storage, 1029); }),
              "invalid .sdf structure: the page map entry of logical page 1029 names page "
              "1048575, past the end of the file (8 pages); the file is truncated or damaged");
    EXPECT_EQ(invalid_sdf_message([&] { resolver.resolve(storage, 2554); }),
              "invalid .sdf structure: Map A slot 2 (Map B page) names page 8, past the end of "
              "the file (8 pages); the file is truncated or damaged");
    EXPECT_EQ(resolver.resolve(storage, 1030), std::nullopt);

    // With a handler the same references are reported to it and count as unmapped; the ids of
    // the block whose Map B page is lost are looked for among the pages' own ids (no page here
    // carries 2554).
    std::vector<DanglingReference> seen;
    LogicalPageResolver tolerant([&](const DanglingReference& r) { seen.push_back(r); });
    EXPECT_EQ(tolerant.resolve(storage, 1028), std::nullopt);
    EXPECT_EQ(tolerant.resolve(storage, 2554), std::nullopt);
    EXPECT_EQ(tolerant.resolve(storage, 1027), std::optional<std::uint64_t>(kPages - 1));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].what, "the page map entry of logical page 1028");
    EXPECT_EQ(seen[1].what, "Map A slot 2 (Map B page)");
    EXPECT_EQ(seen[1].page, kPages);
    EXPECT_EQ(seen[1].page_count, kPages);
    EXPECT_NE(describe(seen[2]).find("the page map was rebuilt where it is lost"),
              std::string::npos);
}

TEST(LogicalPageResolver, AMapAPointerPastTheEndRaises) {
    struct Case {
        const char* what;
        std::size_t pages;
        std::uint32_t map_a_pointer;
    };
    const Case cases[] = {
        {"pointer equal to the page count", 4, 4},
        {"pointer far past the file", 4, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePageStorage storage(c.pages);
        test::put_u32(storage.page(0), 44, c.map_a_pointer);
        LogicalPageResolver resolver;
        EXPECT_EQ(invalid_sdf_message([&] { resolver.resolve(storage, 1027); }),
                  "invalid .sdf structure: the header's Map A pointer names page " +
                      std::to_string(c.map_a_pointer) +
                      ", past the end of the file (4 pages); the file is truncated or damaged");
        // Tolerated, the map is rebuilt from the pages' own ids (none here: every page is
        // zero), once, and that is a finished read.
        int reported = 0;
        LogicalPageResolver tolerant([&](const DanglingReference&) { ++reported; });
        EXPECT_EQ(tolerant.resolve(storage, 1), std::nullopt);
        storage.reset_read_counts();
        EXPECT_EQ(tolerant.resolve(storage, 1027), std::nullopt);
        EXPECT_EQ(storage.read_count(), 0u);
        EXPECT_EQ(reported, 2);
    }
    FakePageStorage empty;
    EXPECT_EQ(LogicalPageResolver().resolve(empty, 1027), std::nullopt);
}

// Slot 0's Map B page vouches for the whole map: when it cannot be reached, a tolerant resolver
// says so once, in the words of the strict error, and finds every id among the pages' own ids.
TEST(LogicalPageResolver, AToleratedMapASlot0PastTheEndIsRebuiltFromOwnIds) {
    FakePageStorage storage = make_mapped_file(6);
    test::put_packed_entry(storage.page(kMapAPage), 16, 0, 6);
    test::set_page_kind(storage.page(5), page_kind::kData);
    test::set_own_logical_id(storage.page(5), 1027);
    std::vector<DanglingReference> seen;
    LogicalPageResolver tolerant([&](const DanglingReference& r) { seen.push_back(r); });
    EXPECT_EQ(tolerant.resolve(storage, 1), std::optional<std::uint64_t>(kMapAPage));
    EXPECT_EQ(tolerant.resolve(storage, 2), std::optional<std::uint64_t>(kMapBPage));
    EXPECT_EQ(tolerant.resolve(storage, 1027), std::optional<std::uint64_t>(5));
    EXPECT_EQ(tolerant.resolve(storage, 1028), std::nullopt);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(describe(seen[0]),
              "Map A slot 0 names page 6, past the end of the file (6 pages); the file is "
              "truncated or damaged");
    EXPECT_EQ(describe(seen[1]),
              "the page map was rebuilt where it is lost from the own ids of 3 pages");
}

// Of several pages claiming one id, the highest write sequence is live; two of one sequence are
// told apart by nothing, and neither is taken. A page whose checksum fails claims nothing.
TEST(LogicalPageResolver, ARebuiltMapTakesTheHighestWriteSequence) {
    struct Claimant {
        std::uint64_t page;
        std::uint32_t id;
        std::uint64_t sequence;
        bool checksum_fails;
    };
    const Claimant claimants[] = {
        {3, 1027, 10, false}, {4, 1027, 12, false}, {5, 1027, 11, false},  // page 4
        {6, 1028, 7, false},  {7, 1028, 7, false},                         // a tie: neither
        {8, 1029, 3, false},  {9, 1029, 9, true},                          // page 8
    };
    FakePageStorage storage(10);  // its header names no Map A
    for (const Claimant& c : claimants) {
        test::set_page_kind(storage.page(c.page), page_kind::kData);
        test::set_own_logical_id(storage.page(c.page), c.id);
        test::put_u32(storage.page(c.page), page_layout::kWriteSequenceOffset,
                      static_cast<std::uint32_t>(c.sequence));
        if (c.checksum_fails) {
            storage.fail_checksum(c.page);
        }
    }
    std::vector<std::string> notes;
    LogicalPageResolver tolerant([&](const DanglingReference& r) { notes.push_back(describe(r)); });
    EXPECT_EQ(tolerant.resolve(storage, 1027), std::optional<std::uint64_t>(4));
    EXPECT_EQ(tolerant.resolve(storage, 1028), std::nullopt);
    EXPECT_EQ(tolerant.resolve(storage, 1029), std::optional<std::uint64_t>(8));
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
        return note ==
               "logical page 1028: pages 6 and 7 claim it with the same write sequence; "
               "neither is taken";
    }));
    // A strict resolver never scans: the lost map raises.
    EXPECT_THROW(LogicalPageResolver().resolve(storage, 1027), domain::InvalidSdfException);
}

// Opening reads the map pages that lead to the ids asked for, never the whole map.
TEST(LogicalPageResolver, ReadsEachMapBPageOnFirstNeed) {
    FakePageStorage storage = make_mapped_file(12);
    auto map_a = storage.page(kMapAPage);
    for (std::uint32_t slot = 2; slot < 7; ++slot) {
        test::put_packed_entry(map_a, 16, slot, slot + 1);  // pages 3 .. 7
        test::set_page_kind(storage.page(slot + 1), page_kind::kMapB);
        test::put_packed_entry(storage.page(slot + 1), 16, 0, 11);
    }
    LogicalPageResolver resolver;
    // The first resolve loads what the whole map depends on. The id is unmapped because page 2 has
    // no entries, yet its page had to be read to know that.
    EXPECT_EQ(resolver.resolve(storage, 1027), std::nullopt);
    EXPECT_EQ(storage.read_count(), 3u);  // header, Map A, slot 0's Map B
    // This is 5608, entry 0 of slot 4, whose Map B page is page 5.
    const std::uint32_t slot_4_first_id = 2554 + 2 * 1527;
    EXPECT_EQ(resolver.resolve(storage, slot_4_first_id), std::optional<std::uint64_t>(11));
    // The next id falls on the same Map B page, now kept, so it costs no read. Page 11, named by
    // the entry, is not read either: resolving yields its number only.
    EXPECT_EQ(resolver.resolve(storage, slot_4_first_id + 1), std::nullopt);
    EXPECT_EQ(storage.read_count(), 4u);
    EXPECT_EQ(storage.read_count(5), 1u);
}

// Each case spoils one field of an otherwise valid file, so a message can be traced to a single
// check. A zero is treated differently by place: in Map A slot 0 it is an error, while in a later
// slot or a Map B entry it means unmapped. A reference inside the file to the wrong page and one
// past its end give different messages.
TEST(LogicalPageResolver, BrokenMapPagesRaise) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*damage)(FakePageStorage&);
        const char* message;
    };
    const Case cases[] = {
        {"Map A pointer at the header page",
         [](FakePageStorage& s) { test::put_u32(s.page(0), 44, 0); }, kMapAError},
        {"Map A kind 0x11",
         [](FakePageStorage& s) { test::set_page_kind(s.page(kMapAPage), 0x11); }, kMapAError},
        {"Map A own id 3",
         [](FakePageStorage& s) { test::set_own_logical_id(s.page(kMapAPage), 3); }, kMapAError},
        {"Map A slot 0 is 0",
         [](FakePageStorage& s) { test::put_packed_entry(s.page(kMapAPage), 16, 0, 0); },
         kMapBError},
        {"Map A slot 0 past the file",
         [](FakePageStorage& s) { test::put_packed_entry(s.page(kMapAPage), 16, 0, 6); },
         "invalid .sdf structure: Map A slot 0 names page 6, past the end of the file (6 pages); "
         "the file is truncated or damaged"},
        {"Map B kind 0x30",
         [](FakePageStorage& s) { test::set_page_kind(s.page(kMapBPage), 0x30); }, kMapBError},
        {"Map B own id 1",
         [](FakePageStorage& s) { test::set_own_logical_id(s.page(kMapBPage), 1); }, kMapBError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Storage and resolver are made anew for each case, so neither damage nor a kept map
        // carries over to the next.
        FakePageStorage storage = make_mapped_file(6);
        c.damage(storage);
        LogicalPageResolver resolver;
        EXPECT_EQ(invalid_sdf_message([&] { resolver.resolve(storage, 1027); }), c.message);
    }
}

TEST(LogicalPageResolver, FailedBuildIsRetriedOnTheNextResolve) {
    FakePageStorage storage = make_mapped_file(6);
    test::put_packed_entry(storage.page(kMapBPage), 16, 0, 5);
    test::set_page_kind(storage.page(kMapBPage), 0x21);
    LogicalPageResolver resolver;
    EXPECT_EQ(invalid_sdf_message([&] { resolver.resolve(storage, 1027); }), kMapBError);

    // The page is repaired in the same storage and asked through the same resolver. Had the failed
    // build been kept, this resolve would raise again or find nothing.
    storage.page(kMapBPage)[page_layout::kKindOffset] = page_kind::kMapB;
    EXPECT_EQ(resolver.resolve(storage, 1027), std::optional<std::uint64_t>(5));
}

TEST(LogicalPageResolver, AMapPageThatFailsItsChecksumRaisesOrIsNoted) {
    // The storage hands out each page with its checksum verified; a map page that failed is
    // never used, in a strict resolver nor in one that notes damage.
    FakePageStorage storage = make_mapped_file(8);
    test::put_packed_entry(storage.page(kMapAPage), 16, 2, 4);
    test::set_page_kind(storage.page(4), page_kind::kMapB);
    test::put_packed_entry(storage.page(4), 16, 0, 5);
    storage.fail_checksum(4);
    LogicalPageResolver strict;
    EXPECT_EQ(strict.resolve(storage, 1027), std::nullopt);
    EXPECT_THROW(strict.resolve(storage, 2554), domain::PageFaultException);
    std::vector<std::string> notes;
    LogicalPageResolver noting([&](const DanglingReference& r) { notes.push_back(describe(r)); });
    EXPECT_EQ(noting.resolve(storage, 2554), std::nullopt);
    ASSERT_EQ(notes.size(), 2u);  // and the rebuilt part of the map, in which no page has 2554
    EXPECT_NE(notes[0].find("page 4 of the page map (Map A slot 2): checksum"), std::string::npos);
    storage.fail_checksum(kMapAPage);
    LogicalPageResolver strict_again;
    EXPECT_THROW(strict_again.resolve(storage, 1027), domain::PageFaultException);
}

TEST(LogicalPageResolver, MapIsBuiltOncePerStorage) {
    FakePageStorage storage = make_mapped_file(6);
    test::put_packed_entry(storage.page(kMapBPage), 16, 0, 5);
    LogicalPageResolver resolver;
    ASSERT_EQ(resolver.resolve(storage, 1027), std::optional<std::uint64_t>(5));
    EXPECT_EQ(storage.read_count(), 3u);  // header, Map A, Map B

    storage.reset_read_counts();
    test::put_packed_entry(storage.page(kMapBPage), 16, 0, 4);  // not seen: the map is kept
    EXPECT_EQ(resolver.resolve(storage, 1027), std::optional<std::uint64_t>(5));
    EXPECT_EQ(resolver.resolve(storage, 1028), std::nullopt);
    EXPECT_EQ(storage.read_count(), 0u);

    // Another storage gets a map of its own.
    FakePageStorage other = make_mapped_file(6);
    test::put_packed_entry(other.page(kMapBPage), 16, 0, 3);
    // The answer 3, where the first storage gave 5, shows that the kept map belongs to its storage
    // and is not shared across the resolver.
    EXPECT_EQ(resolver.resolve(other, 1027), std::optional<std::uint64_t>(3));
}

// All threads may find the map unbuilt at once. Three reads in total, the cost of a single build,
// show that the others used its result instead of building their own.
TEST(LogicalPageResolver, ConcurrentFirstResolvesBuildOnce) {
    FakePageStorage storage = make_mapped_file(6);
    test::put_packed_entry(storage.page(kMapBPage), 16, 0, 5);
    LogicalPageResolver resolver;
    std::vector<std::optional<std::uint64_t>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value since the loop changes it. Each thread writes its own
        // element of a vector that is not resized, so the results need no lock.
        threads.emplace_back([&, t] { results[t] = resolver.resolve(storage, 1027); });
    }
    // Joining comes before the checks, so every result is written and the read count is final when
    // they are examined.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, std::optional<std::uint64_t>(5));
    }
    EXPECT_EQ(storage.read_count(), 3u);
}

}  // namespace
}  // namespace sdf::parsing
