#include "parsing/catalog_page_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain/errors.h"
#include "fake_page_storage.h"

namespace sdf::parsing {
namespace {

using test::FakePageStorage;
using test::kSlotFree;
using test::kSlotStart;
using test::link_word;
using test::MutablePage;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kHopError =
    "invalid .sdf structure: catalog row continuation chain exceeded maximum hop count";
constexpr const char* kUnresolvedError =
    "invalid .sdf structure: catalog row continuation chain could not be fully resolved";

// Answers from a fixed table instead of Map A / Map B pages; an id in `damaged` raises, as a
// map entry naming a page past the end of the file does.
class FakeResolver : public ILogicalPageResolver {
public:
    std::optional<std::uint64_t> resolve(domain::IPageStorage&, std::uint32_t id) override {
        if (damaged.contains(id)) {
            throw domain::InvalidSdfException("damaged map entry");
        }
        const auto it = ids.find(id);
        return it == ids.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    std::map<std::uint32_t, std::uint64_t> ids;
    std::set<std::uint32_t> damaged;
};

// Logical ids used below: 1027 the catalog root on physical page 1; catalog data pages
// 1100 + k on physical page 10 + k; other roots and pages as each test maps them.
constexpr std::uint32_t kCatalogRoot = 1027;
constexpr std::uint32_t kCatalogPageId = 1100;
constexpr std::uint64_t kCatalogPhysical = 10;

class CatalogPageScannerTest : public ::testing::Test {
protected:
    // Every page reached through the map carries the id it is mapped under.
    MutablePage map_page(std::uint32_t id, std::uint64_t physical) {
        resolver_->ids[id] = physical;
        MutablePage page = storage_.page(physical);
        test::set_own_logical_id(page, id);
        return page;
    }

    // A direct-form root page listing `ids` (0 entries included as given).
    MutablePage make_direct_root(std::uint32_t root_id, std::uint64_t physical,
                                 const std::vector<std::uint32_t>& ids, std::uint32_t count) {
        MutablePage root = map_page(root_id, physical);
        test::set_page_kind(root, page_kind::kObjectRoot);
        test::put_u32(root, 16, count);
        test::put_u32(root, 20, 0);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            test::put_packed_entry(root, 24, i, ids[i]);
        }
        return root;
    }

    // The catalog root listing catalog data pages 0 .. n-1; returns data page k's bytes through
    // catalog_page(k).
    void make_catalog(std::size_t data_pages) {
        std::vector<std::uint32_t> ids;
        for (std::size_t k = 0; k < data_pages; ++k) {
            ids.push_back(kCatalogPageId + static_cast<std::uint32_t>(k));
            MutablePage page = map_page(ids.back(), kCatalogPhysical + k);
            test::init_data_page(page);
            test::put_u32(page, data_page::kOwnerWordOffset, kCatalogRoot);
        }
        make_direct_root(kCatalogRoot, 1, ids, static_cast<std::uint32_t>(ids.size()));
    }
    MutablePage catalog_page(std::size_t k) { return storage_.page(kCatalogPhysical + k); }
    static std::uint32_t catalog_link(std::size_t k, std::uint32_t slot) {
        return link_word(kCatalogPageId + static_cast<std::uint32_t>(k), slot);
    }

    std::vector<std::uint64_t> collect(std::uint32_t root_id) {
        TableDefinition table{.name = "t", .page_id = root_id, .columns = {}, .pages = {}};
        scanner_.attach_table_pages(storage_, {&table});
        return table.pages;
    }

    std::string scan_error() {
        try {
            scanner_.scan_catalog_records(storage_);
        } catch (const domain::InvalidSdfException& e) {
            return e.what();
        }
        return "<no InvalidSdfException>";
    }

    FakePageStorage storage_{64};
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
    CatalogPageScanner scanner_{resolver_};
};

// ---- object page lists -------------------------------------------------------------------

TEST_F(CatalogPageScannerTest, DirectFormReadsAtMostCountEntriesAndAtMost33) {
    struct Case {
        const char* what;
        std::uint32_t count;
        std::size_t expected;
    };
    const Case cases[] = {
        {"count 40 stops at the list end", 40, 33},
        {"count 2 reads entries 0 and 1 only", 2, 2},
        {"count 0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 34 non-zero entries: the 34th would lie in the word past offset 112 (the row count
        // area is far beyond; this word is just outside the list).
        std::vector<std::uint32_t> ids;
        std::vector<std::uint64_t> all_pages;
        for (std::uint32_t i = 0; i < 34; ++i) {
            ids.push_back(5000 + i);
            resolver_->ids[5000 + i] = 100 + i;
            all_pages.push_back(100 + i);
        }
        make_direct_root(2000, 2, ids, c.count);
        EXPECT_EQ(collect(2000),
                  std::vector<std::uint64_t>(all_pages.begin(),
                                             all_pages.begin() + static_cast<long>(c.expected)));
    }
}

TEST_F(CatalogPageScannerTest, DirectFormSkipsZeroAndUnresolvableEntriesAndKeepsDuplicates) {
    resolver_->ids[5001] = 7;
    resolver_->ids[5002] = 8;
    resolver_->ids[5003] = 7;  // a second id for the same physical page
    // count 5 covers entries 0 .. 4; entry 5 is not read, so the zero does not make room for it.
    make_direct_root(2000, 2, {5001, 0, 5002, 4242, 5003, 5002}, 5);
    EXPECT_EQ(collect(2000), (std::vector<std::uint64_t>{7, 8, 7}));
}

// A root lost is never an object without pages: it raises, or a scanner with a handler notes it
// and gives no pages.
TEST_F(CatalogPageScannerTest, UnusableRootRaisesOrIsNoted) {
    resolver_->ids[5001] = 7;
    make_direct_root(2000, 2, {5001}, 1);
    std::vector<std::string> notes;
    CatalogPageScanner noting(resolver_, [&](const std::string& note) { notes.push_back(note); });
    auto noted_pages = [&](std::uint32_t root_id) {
        TableDefinition table{.name = "t", .page_id = root_id, .columns = {}, .pages = {}};
        noting.attach_table_pages(storage_, {&table});
        return table.pages;
    };
    EXPECT_THROW(collect(2001), domain::InvalidSdfException);  // root id does not resolve
    EXPECT_EQ(noted_pages(2001), std::vector<std::uint64_t>{});
    test::set_page_kind(storage_.page(2), page_kind::kData);
    EXPECT_THROW(collect(2000), domain::PageFaultException);  // root of the wrong kind
    EXPECT_EQ(noted_pages(2000), std::vector<std::uint64_t>{});
    // Each lost root is noted, and so is the list rebuilt from the pages that name it as their
    // owner (none here: page 7 is a root's, no data page).
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_NE(notes[0].find("its root page (logical 2001) is not in the page map"),
              std::string::npos);
    EXPECT_NE(notes[1].find("its page list was rebuilt from the 0 data pages"), std::string::npos);
    EXPECT_NE(notes[2].find("page 2 (logical 2000)"), std::string::npos);
    EXPECT_NE(notes[2].find("kind 0x40 found, 0x30 expected"), std::string::npos);
    EXPECT_NE(notes[3].find("its page list was rebuilt from the 0 data pages"), std::string::npos);
}

TEST_F(CatalogPageScannerTest, PagesAreVerifiedByOwnIdAndChecksum) {
    make_catalog(1);
    test::append_record(catalog_page(0), Bytes{1});
    test::set_own_logical_id(catalog_page(0), kCatalogPageId + 5);
    EXPECT_THROW(scanner_.scan_catalog_records(storage_), domain::PageFaultException);
    test::set_own_logical_id(catalog_page(0), kCatalogPageId);
    test::put_u32(catalog_page(0), data_page::kOwnerWordOffset, 2000);  // another owner
    EXPECT_THROW(scanner_.scan_catalog_records(storage_), domain::PageFaultException);
}

TEST_F(CatalogPageScannerTest, BitmapFormSelectsIdsFromBitmapPages) {
    // Root in bitmap form, count 0 (ignored). Entry 2 names a bitmap examining bit 5 only;
    // entry 4 one examining the whole page; entry 32 is past the 32 bitmap entries.
    MutablePage root = make_direct_root(2000, 2, {}, 0);
    test::put_u32(root, 20, 1);
    test::put_packed_entry(root, 24, 2, 3000);
    test::put_packed_entry(root, 24, 4, 3001);
    test::put_packed_entry(root, 24, 32, 3002);

    MutablePage narrow = map_page(3000, 3);
    test::set_page_kind(narrow, page_kind::kPageBitmap);
    test::put_u16(narrow, 18, 5);
    test::put_u16(narrow, 20, 5);
    test::put_u8(narrow, 32, 0xFF);  // bits 0 .. 7; only bit 5 is examined

    MutablePage wide = map_page(3001, 4);
    test::set_page_kind(wide, page_kind::kPageBitmap);
    test::put_u16(wide, 18, 0);
    test::put_u16(wide, 20, 0xFFFF);  // stops at the page end, bit 32511
    test::put_u8(wide, 32, 0x01);
    test::put_u8(wide, 4095, 0x80);

    MutablePage past = map_page(3002, 5);
    test::set_page_kind(past, page_kind::kPageBitmap);
    test::put_u16(past, 20, 7);
    test::put_u8(past, 32, 0xFF);

    // Map every id these bitmaps could select, so that any extra one would show.
    for (std::uint32_t j = 0; j < 8; ++j) {
        resolver_->ids[2 * 32512 + j] = 10 + j;
        resolver_->ids[32 * 32512 + j] = 30;
    }
    resolver_->ids[4 * 32512] = 20;
    resolver_->ids[4 * 32512 + 32511] = 21;
    EXPECT_EQ(2u * 32512u + 5u, 65029u);
    EXPECT_EQ(collect(2000), (std::vector<std::uint64_t>{15, 20, 21}));
}

TEST_F(CatalogPageScannerTest, BitmapFormListsAPhysicalPageOnce) {
    // Distinct bitmap ids that a damaged map sends to one page would repeat that page's rows
    // for every id (up to a million); the page is listed once, at its first id.
    MutablePage root = make_direct_root(80000, 2, {70000, 70001}, 0);
    test::put_u32(root, 20, 1);
    for (const std::uint32_t id : {70000u, 70001u}) {
        MutablePage bitmap = map_page(id, id - 70000 + 3);
        test::set_page_kind(bitmap, page_kind::kPageBitmap);
        test::put_u16(bitmap, 20, 0xFFFF);
        std::fill(bitmap.begin() + 32, bitmap.end(), std::uint8_t{0xFF});
    }
    for (std::uint32_t id = 1; id < 2 * 32512; ++id) {
        resolver_->ids[id] = id % 3 == 0 ? 7 : 8;
    }
    resolver_->ids[40000] = 9;
    EXPECT_EQ(collect(80000), (std::vector<std::uint64_t>{8, 7, 9}));
}

TEST_F(CatalogPageScannerTest, ABitmapPageServesTheFirstEntryThatNamesIt) {
    // Root A names one bitmap page from entries 0 and 1, root B names it again: each naming
    // would cost 32512 lookups, so the page is read for A's entry 0 only.
    MutablePage a = make_direct_root(80000, 2, {70000, 70000}, 0);
    test::put_u32(a, 20, 1);
    MutablePage b = make_direct_root(80001, 3, {70000}, 0);
    test::put_u32(b, 20, 1);
    MutablePage bitmap = map_page(70000, 4);
    test::set_page_kind(bitmap, page_kind::kPageBitmap);
    test::put_u16(bitmap, 20, 0xFFFF);
    std::fill(bitmap.begin() + 32, bitmap.end(), std::uint8_t{0xFF});
    resolver_->ids[5] = 7;
    resolver_->ids[32512 + 5] = 8;
    TableDefinition ta{.name = "a", .page_id = 80000, .columns = {}, .pages = {}};
    TableDefinition tb{.name = "b", .page_id = 80001, .columns = {}, .pages = {}};
    scanner_.attach_table_pages(storage_, {&ta, &tb});
    EXPECT_EQ(ta.pages, std::vector<std::uint64_t>{7});
    EXPECT_EQ(tb.pages, std::vector<std::uint64_t>{});
}

TEST_F(CatalogPageScannerTest, BitmapPagesThatContributeNothing) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        std::uint16_t lo;
        std::uint16_t hi;
        bool resolvable;
    };
    const Case cases[] = {
        {"lo above hi", page_kind::kPageBitmap, 6, 5, true},
        {"unresolvable bitmap id", page_kind::kPageBitmap, 0, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resolver_->ids.clear();
        MutablePage root = make_direct_root(2000, 2, {3000}, 1);
        test::put_u32(root, 20, 0xFFFFFFFF);
        MutablePage bitmap = map_page(3000, 3);
        if (!c.resolvable) {
            resolver_->ids.erase(3000);
        }
        test::set_page_kind(bitmap, c.kind);
        test::put_u16(bitmap, 18, c.lo);
        test::put_u16(bitmap, 20, c.hi);
        test::put_u8(bitmap, 32, 0xFF);
        for (std::uint32_t j = 0; j < 8; ++j) {
            resolver_->ids[j] = 40 + j;
        }
        EXPECT_EQ(collect(2000), std::vector<std::uint64_t>{});
    }
}

TEST_F(CatalogPageScannerTest, AttachAppendsWithoutClearing) {
    resolver_->ids[5001] = 7;
    resolver_->ids[5002] = 8;
    make_direct_root(2000, 2, {5001, 5002}, 2);
    make_direct_root(2100, 3, {5002}, 1);
    TableCatalog tables;
    tables["a"] = TableDefinition{.name = "a", .page_id = 2000, .columns = {}, .pages = {}};
    tables["b"] = TableDefinition{.name = "b", .page_id = 2100, .columns = {}, .pages = {}};
    TableDefinition* a = &tables["a"];
    TableDefinition* b = &tables["b"];
    scanner_.attach_table_pages(storage_, {a, b});
    scanner_.attach_table_pages(storage_, {a});
    EXPECT_EQ(a->pages, (std::vector<std::uint64_t>{7, 8, 7, 8}));
    EXPECT_EQ(b->pages, (std::vector<std::uint64_t>{8}));
    EXPECT_EQ(&tables.at("a"), a);
}

TEST_F(CatalogPageScannerTest, RootsAreNamedToReadAheadOnceEachInPageOrder) {
    // 40 roots on pages 63 down to 24, one of them named twice, beside an id that maps nowhere
    // and one whose map entry is damaged.
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 40; ++i) {
        resolver_->ids[3000 + i] = 63 - i;
        ids.push_back(3000 + i);
    }
    ids.push_back(3005);
    ids.push_back(4000);
    ids.push_back(4001);
    resolver_->damaged.insert(4001);
    scanner_.read_ahead_roots(storage_, ids);
    // At most domain::kReadAheadPages a time.
    std::vector<std::vector<std::uint64_t>> windows(2);
    for (std::uint64_t page = 24; page < 64; ++page) {
        windows[page < 24 + domain::kReadAheadPages ? 0 : 1].push_back(page);
    }
    EXPECT_EQ(storage_.read_ahead_hints(), windows);
    EXPECT_EQ(storage_.read_count(), 0u);
}

TEST_F(CatalogPageScannerTest, StoredRowCount) {
    MutablePage root = make_direct_root(2000, 2, {}, 0);
    test::put_u32(root, 388, 0);
    EXPECT_EQ(scanner_.stored_row_count(storage_, 2000), std::optional<std::uint32_t>(0));
    test::put_u32(root, 388, 0xDEADBEEF);
    EXPECT_EQ(scanner_.stored_row_count(storage_, 2000), std::optional<std::uint32_t>(0xDEADBEEF));
    test::set_page_kind(root, page_kind::kData);
    EXPECT_THROW(scanner_.stored_row_count(storage_, 2000), domain::PageFaultException);
    EXPECT_THROW(scanner_.stored_row_count(storage_, 2001), domain::InvalidSdfException);
}

// ---- catalog records ---------------------------------------------------------------------

TEST_F(CatalogPageScannerTest, RecordsInPageListAndSlotOrder) {
    make_catalog(2);
    test::append_record(catalog_page(1), Bytes{3});
    test::append_record(catalog_page(0), Bytes{1, 1});
    test::append_record(catalog_page(0), Bytes{9}, 0, 0);  // no record-start bit: not a record
    test::append_record(catalog_page(0), Bytes{2});
    test::put_slot_entry(catalog_page(0), 3, 0, 5, kSlotFree | kSlotStart);
    test::set_slot_count(catalog_page(0), 4);
    EXPECT_EQ(scanner_.scan_catalog_records(storage_), (std::vector<Bytes>{{1, 1}, {2}, {3}}));
}

TEST_F(CatalogPageScannerTest, PageListedTwiceGivesItsRecordsTwice) {
    make_catalog(1);
    make_direct_root(kCatalogRoot, 1, {kCatalogPageId, kCatalogPageId}, 2);
    test::append_record(catalog_page(0), Bytes{1});
    EXPECT_EQ(scanner_.scan_catalog_records(storage_), (std::vector<Bytes>{{1}, {1}}));
}

TEST_F(CatalogPageScannerTest, UnusableCatalogRootRaises) {
    make_catalog(1);
    test::append_record(catalog_page(0), Bytes{1});
    test::set_page_kind(storage_.page(1), page_kind::kPageBitmap);
    EXPECT_EQ(scan_error(),
              "invalid .sdf structure: page 1 (logical 1027) of the catalog: kind 0x80 found, 0x30 "
              "expected");
    resolver_->ids.erase(kCatalogRoot);
    EXPECT_EQ(scan_error(),
              "invalid .sdf structure: the catalog: its root page (logical 1027) is not in the "
              "page map");
}

TEST_F(CatalogPageScannerTest, ContinuationsAreJoinedOnceInChainOrder) {
    make_catalog(2);
    // Page 0: slot 0 -> page 1 slot 1 -> page 0 slot 1 (end). Both targets carry the
    // record-start bit and still are not records of their own. Page 1 slot 0 is a plain record.
    test::append_record(catalog_page(0), Bytes{1, 2}, catalog_link(1, 1));
    test::append_record(catalog_page(0), Bytes{5});
    test::append_record(catalog_page(1), Bytes{7});
    test::append_record(catalog_page(1), Bytes{3, 4}, catalog_link(0, 1));
    EXPECT_EQ(scanner_.scan_catalog_records(storage_), (std::vector<Bytes>{{1, 2, 3, 4, 5}, {7}}));
}

TEST_F(CatalogPageScannerTest, LinksLeavingTheCatalogEndTheRecordQuietly) {
    make_catalog(1);
    // A resolvable data page outside the catalog's list, and an id that resolves nowhere.
    MutablePage outside = map_page(4000, 40);
    test::init_data_page(outside);
    test::append_record(outside, Bytes{0xEE});
    test::append_record(catalog_page(0), Bytes{1}, catalog_link(0, 1));
    test::append_record(catalog_page(0), Bytes{2}, link_word(4000, 0));
    test::append_record(catalog_page(0), Bytes{3}, link_word(4001, 0));
    EXPECT_EQ(scanner_.scan_catalog_records(storage_), (std::vector<Bytes>{{1, 2}, {3}}));
}

TEST_F(CatalogPageScannerTest, ChainOf64ContinuationsIsJoinedAndA65thRaises) {
    for (const std::size_t continuations : {std::size_t{64}, std::size_t{65}}) {
        SCOPED_TRACE(continuations);
        storage_ = FakePageStorage(64);
        resolver_->ids.clear();
        make_catalog(1);
        // Slot i links to slot i + 1; the last fragment ends the chain.
        for (std::size_t i = 0; i <= continuations; ++i) {
            const std::uint32_t link =
                i == continuations ? 0 : catalog_link(0, static_cast<std::uint32_t>(i + 1));
            test::append_record(catalog_page(0), Bytes{static_cast<std::uint8_t>(i)}, link);
        }
        if (continuations == 64) {
            const auto records = scanner_.scan_catalog_records(storage_);
            ASSERT_EQ(records.size(), 1u);
            ASSERT_EQ(records[0].size(), 65u);
            EXPECT_EQ(records[0].back(), 64);
        } else {
            EXPECT_EQ(scan_error(), kHopError);
        }
    }
}

TEST_F(CatalogPageScannerTest, LoopingChainRaisesTheHopError) {
    make_catalog(1);
    test::append_record(catalog_page(0), Bytes{1}, catalog_link(0, 1));
    test::append_record(catalog_page(0), Bytes{2}, catalog_link(0, 2));
    test::append_record(catalog_page(0), Bytes{3}, catalog_link(0, 1));
    EXPECT_EQ(scan_error(), kHopError);
}

TEST_F(CatalogPageScannerTest, HeadsSharingAContinuationRaise) {
    // Every head linking into one long chain would join all of it again: a continuation
    // fragment belongs to the first record that reaches it. A page listed twice still gives its
    // chained record twice.
    make_catalog(2);
    test::append_record(catalog_page(0), Bytes{1}, catalog_link(1, 0));
    test::append_record(catalog_page(1), Bytes{2}, 0, 0);
    make_direct_root(kCatalogRoot, 1, {kCatalogPageId, kCatalogPageId, kCatalogPageId + 1}, 3);
    EXPECT_EQ(scanner_.scan_catalog_records(storage_), (std::vector<Bytes>{{1, 2}, {1, 2}}));

    test::append_record(catalog_page(0), Bytes{3}, catalog_link(1, 0));
    EXPECT_EQ(scan_error(),
              "invalid .sdf structure: catalog row continuation fragment belongs to another "
              "record");
}

TEST_F(CatalogPageScannerTest, LinkToAMissingSlotRaises) {
    struct Case {
        const char* what;
        std::uint32_t target_slot;
    };
    const Case cases[] = {
        {"slot beyond the directory", 7},
        {"slot in the directory but free", 1},
        {"slot in the directory but too short", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage_ = FakePageStorage(64);
        resolver_->ids.clear();
        make_catalog(1);
        test::append_record(catalog_page(0), Bytes{1}, catalog_link(0, c.target_slot));
        test::put_slot_entry(catalog_page(0), 1, 100, 8, kSlotFree);
        test::put_slot_entry(catalog_page(0), 2, 100, 4, 0);
        test::set_slot_count(catalog_page(0), 3);
        EXPECT_EQ(scan_error(), kUnresolvedError);
    }
}

}  // namespace
}  // namespace sdf::parsing
