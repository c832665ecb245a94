/*
 * Checks how RowFragmentReassembler finds the rows in a list of pages and joins rows that are
 * split over several fragments. The tests fill pages in a fake storage and enter their logical ids
 * in a map resolver, because a fragment's link names a logical page and a slot. Rows are then
 * fetched in one of two ways: find_head locates a row and assemble joins it, or next_row does both
 * during a walk that carries its own state and buffer. The tests cover the order of rows, reading
 * ahead, the places where a chain ends quietly, and the errors for chains that cannot be followed.
 */
#include "parsing/row_fragment_reassembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "domain/errors.h"
#include "fake_page_storage.h"
#include "row_test_support.h"

namespace sdf::parsing {
namespace {

using domain::ByteVector;
using test::FakePageStorage;
using test::kSlotFree;
using test::kSlotStart;
using test::link_word;
using test::MapResolver;

// Chains that are too long and chains with a missing slot raise the same exception type, so the
// tests compare the whole text to tell the two apart.
constexpr char kHopError[] =
    "invalid .sdf structure: row continuation chain exceeded maximum hop count";
constexpr char kUnresolvedError[] =
    "invalid .sdf structure: row continuation chain could not be fully resolved";

// One byte per character, with no encoding and no terminator, so payloads can be compared directly
// with the bytes of a joined row.
ByteVector text(const std::string& s) {
    return ByteVector(s.begin(), s.end());
}

class RowFragmentReassemblerTest : public ::testing::Test {
protected:
    // A data page with the owner tag, mapped under `logical_id` when it is non-zero.
    std::size_t data_page(std::uint8_t owner_tag = 7, std::uint32_t logical_id = 0) {
        const std::size_t n = storage.add_page();
        // The owner tag decides whether a chain may continue onto this page. Pages made with the
        // default tag 7 can be linked to each other.
        test::init_data_page(storage.page(n), owner_tag);
        if (logical_id != 0) {
            // Links use the logical id, while page lists use the page number returned here. A page
            // without an id can be listed but not linked to.
            resolver->map[logical_id] = n;
        }
        return n;
    }
    // Records take slots 0, 1, 2 and so on in the order they are appended, and the tests rely on
    // these numbers in links and cursors. The defaults make a row of a single fragment; flags of 0
    // make a continuation.
    std::size_t append(std::size_t page, const std::string& payload, std::uint32_t link = 0,
                       std::uint32_t flags = kSlotStart) {
        return test::append_record(storage.page(page), text(payload), link, flags);
    }
    // The first row at or after `from`, found and joined as a table walk does it.
    std::optional<AssembledRow> first(const std::vector<std::uint64_t>& pages, RowCursor from) {
        // No row at or after the cursor gives nullopt, while a row that is found but cannot be
        // joined makes assemble throw. The two outcomes stay distinct for the tests.
        const auto head = reassembler.find_head(storage, pages, from);
        return head ? std::optional(reassembler.assemble(storage, pages, *head)) : std::nullopt;
    }
    std::optional<AssembledRow> after(const std::vector<std::uint64_t>& pages, RowCursor row) {
        // The slot may lie past the last one of the page. find_head then goes on to the next page
        // in the list.
        return first(pages, {row.page_index, row.slot + 1});
    }
    std::string joined(const std::vector<std::uint64_t>& pages, RowCursor from = {0, 0}) {
        const auto row = first(pages, from);
        if (!row) {
            // An ASSERT macro cannot be used here, because it returns without a value and this
            // function returns a string. The early return avoids reading an empty optional.
            ADD_FAILURE() << "no row";
            return {};
        }
        return std::string(row->bytes.begin(), row->bytes.end());
    }

    FakePageStorage storage;
    // Declared before the reassembler, which is built from it. Both hold the same map, so ids
    // added later by data_page are visible to the reassembler.
    std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
    RowFragmentReassembler reassembler{resolver};
};

// ---- walking -----------------------------------------------------------------------------

TEST_F(RowFragmentReassemblerTest, EmptyPageListHasNoRow) {
    EXPECT_FALSE(first({}, {0, 0}));
    EXPECT_FALSE(reassembler.find_head(storage, {}, {0, 0}));
    // With no pages listed, the answer must come without touching the storage.
    EXPECT_EQ(storage.read_count(), 0u);
}

TEST_F(RowFragmentReassemblerTest, WalksHeadsInStorageOrder) {
    const std::size_t a = data_page();
    append(a, "a0");                               // slot 0: head
    append(a, "cont", 0, 0);                       // slot 1: continuation fragment, never a row
    append(a, "free", 0, kSlotStart | kSlotFree);  // slot 2: free entry
    append(a, "a3");                               // slot 3: head
    const std::size_t b = data_page();
    append(b, "b-cont", 0, 0);  // a page without any head
    const std::size_t c = data_page();
    append(c, "c0");
    append(c, "c1");
    // The page list, not the physical order, is storage order; page a is listed twice.
    const std::vector<std::uint64_t> pages = {c, b, a, a};

    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> walk;
    // cursor() gives the position of the row's head, and after() starts one slot beyond it, so
    // every step moves forward even when a page is listed twice.
    for (auto row = first(pages, {0, 0}); row; row = after(pages, row->cursor())) {
        walk.emplace_back(row->page_index, row->slot,
                          std::string(row->bytes.begin(), row->bytes.end()));
    }
    // The first number is the position in the page list, not the page number: 0 is c, 1 is b, and
    // 2 and 3 are both a. Nothing appears for b, which has no head, and slots 1 and 2 of a are
    // passed over.
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> expected = {
        {0, 0, "c0"}, {0, 1, "c1"}, {2, 0, "a0"}, {2, 3, "a3"}, {3, 0, "a0"}, {3, 3, "a3"}};
    EXPECT_EQ(walk, expected);
}

// A walk (next_row with a state of its own) meets the rows that find_head and assemble find; a
// row of one fragment comes out of its head page as it stands, a row of several joined in the
// walk's buffer.
TEST_F(RowFragmentReassemblerTest, AWalkMeetsTheRowsThatFindHeadFinds) {
    const std::size_t a = data_page(7);
    // This page is not in the list, so the walk does not visit it for rows. It is reached only
    // through the link from "head".
    const std::size_t cont = data_page(7, 3000);
    append(cont, "-tail", 0, 0);
    append(a, "a0");
    append(a, "cont", 0, 0);
    append(a, "free", 0, kSlotStart | kSlotFree);
    append(a, "head", link_word(3000, 0));
    const std::size_t c = data_page();
    append(c, "c0");
    const std::vector<std::uint64_t> pages = {c, a, a};

    using Row = std::tuple<std::uint64_t, std::uint64_t, std::string>;
    std::vector<Row> walked;
    // The same state and buffer are passed to every call of one walk, and a new walk starts with
    // fresh ones.
    RowWalkState walk;
    ByteVector buffer;
    std::optional<RowCursor> head;
    // next_row reports the row's position through head, and the next cursor is derived from it.
    // The loop must leave before the step expression when head is empty.
    for (RowCursor from{0, 0};; from = {head->page_index, head->slot + 1}) {
        const domain::ByteSpan row = reassembler.next_row(storage, pages, from, head, buffer, walk);
        if (!head) {
            EXPECT_TRUE(row.empty());
            break;
        }
        // Copied at once, because the span may point into the buffer that the next call is given
        // again.
        const std::string bytes(row.begin(), row.end());
        // Tells the two cases apart by address: the joined row must lie in the buffer, and a row
        // of one fragment must not have been copied there.
        EXPECT_EQ(row.data() == buffer.data(), bytes == "head-tail") << bytes;
        walked.emplace_back(head->page_index, head->slot, bytes);
    }
    std::vector<Row> found;
    for (auto row = first(pages, {0, 0}); row; row = after(pages, row->cursor())) {
        found.emplace_back(row->page_index, row->slot,
                           std::string(row->bytes.begin(), row->bytes.end()));
    }
    // Page a is listed at positions 1 and 2, so its rows come twice, and the split row is joined
    // anew each time.
    const std::vector<Row> expected = {
        {0, 0, "c0"}, {1, 0, "a0"}, {1, 3, "head-tail"}, {2, 0, "a0"}, {2, 3, "head-tail"}};
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(found, expected);
}

// A walk names the pages ahead of it to the storage, in page-list order, 32 at a time and at the
// end only those left; looking rows up one by one reads nothing ahead.
TEST_F(RowFragmentReassemblerTest, AWalkReadsAheadInWindowsToTheEndOfThePageList) {
    std::vector<std::uint64_t> pages;
    for (int i = 0; i < 40; ++i) {
        const std::size_t page = data_page();
        append(page, "r");
        pages.insert(pages.begin(), page);  // listed backwards: hints follow the list
    }
    // These lookups use find_head and assemble, which take no walk state. They must leave the list
    // of hints empty before the walk starts.
    ASSERT_TRUE(first(pages, {0, 0}));
    ASSERT_TRUE(after(pages, {0, 0}));
    EXPECT_TRUE(storage.read_ahead_hints().empty());

    RowWalkState walk;
    ByteVector buffer;
    std::optional<RowCursor> head;
    std::size_t rows = 0;
    for (RowCursor from{0, 0};; from = {head->page_index, head->slot + 1}) {
        // The returned bytes do not matter here. The test looks at the number of rows and at the
        // hints the calls leave in the storage.
        reassembler.next_row(storage, pages, from, head, buffer, walk);
        if (!head) {
            break;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 40u);
    // Forty pages give one window of 32 and one of 8. The second must stop at the end of the list
    // instead of asking for 32 again.
    const std::vector<std::vector<std::uint64_t>> expected = {{pages.begin(), pages.begin() + 32},
                                                              {pages.begin() + 32, pages.end()}};
    EXPECT_EQ(storage.read_ahead_hints(), expected);
}

// Pages that the storage read for the walk (read_for_walk) are taken from the walk's window: the
// walk asks read_page for none of them, not even for a row's continuation on the next page, and
// meets the same rows as a walk over a storage that only takes the hint.
TEST_F(RowFragmentReassemblerTest, AWalkTakesThePagesReadForItWithoutAskingAgain) {
    // a1 on the first page continues in slot 0 of the second, so the walk needs page b early, for
    // the continuation, and again when it looks for heads there.
    const std::size_t a = data_page(7);
    const std::size_t b = data_page(7, 3000);
    const std::size_t c = data_page(7);
    append(a, "a0");
    append(a, "a1", link_word(3000, 0));
    append(b, "-tail", 0, 0);
    append(b, "b0");
    append(c, "c0");
    const std::vector<std::uint64_t> pages = {a, b, c};
    const std::vector<std::string> expected = {"a0", "a1-tail", "b0", "c0"};
    for (const bool serves : {false, true}) {
        // The first round has a storage that takes the hint without handing over pages, the second
        // one that serves them. The counts are reset, and a new walk state is used, so the rounds
        // do not affect each other.
        storage.serve_walk_pages(serves);
        storage.reset_read_counts();
        RowWalkState walk;
        ByteVector buffer;
        std::optional<RowCursor> head;
        std::vector<std::string> rows;
        for (RowCursor from{0, 0};; from = {head->page_index, head->slot + 1}) {
            const domain::ByteSpan row =
                reassembler.next_row(storage, pages, from, head, buffer, walk);
            if (!head) {
                break;
            }
            rows.emplace_back(row.begin(), row.end());
        }
        EXPECT_EQ(rows, expected) << serves;
        // Without served pages, each of the three pages is read once: b is not read a second time
        // although it holds both a continuation and a row of its own. With served pages, read_page
        // is not used at all.
        EXPECT_EQ(storage.read_count(), serves ? 0u : 3u) << serves;
    }
}

TEST_F(RowFragmentReassemblerTest, CursorSkipsSlotsBelowIt) {
    const std::size_t a = data_page();
    append(a, "a0");
    append(a, "a1");
    const std::size_t b = data_page();
    append(b, "b0");
    const std::vector<std::uint64_t> pages = {a, b};

    // A cursor includes its own slot: {0, 1} finds the head in slot 1 itself. An empty head means
    // that no row is left.
    const struct {
        RowCursor from;
        std::optional<RowCursor> head;
    } cases[] = {
        {{0, 0}, RowCursor{0, 0}},
        {{0, 1}, RowCursor{0, 1}},
        {{0, 2}, RowCursor{1, 0}},  // every head of page a lies below the cursor
        {{0, 5000}, RowCursor{1, 0}},
        {{1, 1}, std::nullopt},
        // The largest slot number does not wrap round to slot 0 of the same page.
        {{0, std::numeric_limits<std::uint64_t>::max()}, RowCursor{1, 0}},
        {{2, 0}, std::nullopt},  // past the page list
    };
    for (const auto& c : cases) {
        // Each case goes through find_head alone and through find_head with assemble, and both
        // must report the same position.
        const auto head = reassembler.find_head(storage, pages, c.from);
        const auto row = first(pages, c.from);
        // These must be assertions that end the test, since the optionals are dereferenced below.
        ASSERT_EQ(head.has_value(), c.head.has_value()) << c.from.page_index << "/" << c.from.slot;
        ASSERT_EQ(row.has_value(), c.head.has_value());
        if (c.head) {
            EXPECT_EQ(head->page_index, c.head->page_index);
            EXPECT_EQ(head->slot, c.head->slot);
            EXPECT_EQ(row->page_index, c.head->page_index);
            EXPECT_EQ(row->slot, c.head->slot);
        }
    }
}

TEST_F(RowFragmentReassemblerTest, TheRowAfterACursorMayLieOnTheNextPage) {
    const std::size_t a = data_page();
    append(a, "a0");
    const std::size_t b = data_page();
    append(b, "b0");
    const std::vector<std::uint64_t> pages = {a, b};

    // Page a has slot 0 only, so the search from slot 1 finds nothing there and must start again
    // at slot 0 of page b, not at slot 1.
    const auto second = after(pages, {0, 0});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->page_index, 1u);
    EXPECT_EQ(second->slot, 0u);
    EXPECT_FALSE(after(pages, {1, 0}));
}

TEST_F(RowFragmentReassemblerTest, SameCursorGivesEqualRows) {
    const std::size_t a = data_page(7);
    const std::size_t cont = data_page(7, 3000);
    append(cont, "-tail", 0, 0);
    append(a, "head", link_word(3000, 0));
    // Only the head's page is listed. The continuation is found through the resolver, so it does
    // not need to be in the list.
    const std::vector<std::uint64_t> pages = {a};
    const auto one = first(pages, {0, 0});
    // Asking twice must give the same bytes: joining the first row leaves nothing behind that
    // changes the second.
    const auto two = first(pages, {0, 0});
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->bytes, two->bytes);
    EXPECT_EQ(one->bytes, text("head-tail"));
}

// ---- joining -----------------------------------------------------------------------------

TEST_F(RowFragmentReassemblerTest, ChainEndsWithoutErrorAtLinksThatLeadNowhere) {
    const std::size_t other_tag = data_page(9, 3001);
    append(other_tag, "X", 0, 0);
    const std::size_t not_data = data_page(7, 3002);
    append(not_data, "X", 0, 0);
    // The page is first built as an ordinary data page with the right tag and a record in slot 0,
    // so its kind is the one thing that stops the chain.
    test::set_page_kind(storage.page(not_data), 0x50);  // a long-value data page
    const std::size_t good = data_page(7, 3003);
    append(good, "-1", link_word(3001, 0), 0);  // continues to a page of another owner

    // In these cases the row simply ends, and what was joined so far is kept. In the last one,
    // "-1" from page 3003 is added before the link to the page with tag 9 ends the chain, giving
    // "H-1".
    const struct {
        const char* name;
        std::uint32_t link;
        std::string row;
    } cases[] = {
        {"no continuation", 0, "H"},
        {"page of another owner tag", link_word(3001, 0), "H"},
        {"page that is not a data page", link_word(3002, 0), "H"},
        {"other owner tag after a fragment", link_word(3003, 0), "H-1"},
    };
    for (const auto& c : cases) {
        const std::size_t head = data_page(7);
        append(head, "H", c.link);
        EXPECT_EQ(joined({head}), c.row) << c.name;
    }
}

TEST_F(RowFragmentReassemblerTest, LinkToAPageTheMapDoesNotPlaceLosesTheRowNamingIt) {
    // Unlike a link to a page of another owner, an id missing from the map is an error, because
    // part of the row is known to be lost.
    const std::size_t good = data_page(7, 3003);
    append(good, "-2", link_word(4999, 0), 0);  // continues to an unmapped id

    const struct {
        const char* name;
        std::uint32_t link;
    } cases[] = {
        {"unmapped page", link_word(4999, 0)},
        {"unmapped link after a fragment", link_word(3003, 0)},
    };
    for (const auto& c : cases) {
        const std::size_t head = data_page(7);
        // Fills slot 0 so that the row under test lies in slot 1. The message must then show the
        // row's real slot and not just a zero.
        append(head, "pad", 0);
        append(head, "H", c.link);
        // The message names the place of the row's head in both cases, even when the failing link
        // sits in a later fragment on page 3003. The page shown is the page number in the storage,
        // not an index into the page list.
        const std::string expected = "invalid .sdf structure: row at page " + std::to_string(head) +
                                     ", slot 1: its continuation links to logical page 4999, "
                                     "which the page map does not place in the file";
        try {
            first({head}, {0, 1});
            ADD_FAILURE() << c.name << ": the lost continuation went unnoticed";
        } catch (const domain::InvalidSdfException& e) {
            EXPECT_EQ(e.what(), expected) << c.name;
        }
    }
}

TEST_F(RowFragmentReassemblerTest, JoinsFragmentsAcrossPagesWithoutLookingAtTheirStartBit) {
    const std::size_t p1 = data_page(7, 3100);
    const std::size_t p2 = data_page(7, 3101);
    // Takes slot 0, so the link below has to pick slot 1 by its number; taking the first record of
    // the page would give "pad".
    append(p2, "pad", 0, 0);
    append(p2, "-c", 0, kSlotStart);  // slot 1: also marked as a row start
    append(p1, "-b", link_word(3101, 1), 0);
    const std::size_t head = data_page(7);
    append(head, "a", link_word(3100, 0));
    // If a start bit ended the chain, the result would be "a-b". The link alone decides what
    // belongs to the row.
    EXPECT_EQ(joined({head}), "a-b-c");
}

TEST_F(RowFragmentReassemblerTest, SixtyFourContinuationsAreJoinedSixtyFiveAreNot) {
    // Each chain lies on one page whose slot k links to slot k + 1.
    for (const std::size_t hops : {64u, 65u}) {
        // The id depends on the number of hops, 3264 or 3265, so the two chains stay on separate
        // pages.
        const std::size_t chain_page = data_page(7, 3200 + static_cast<std::uint32_t>(hops));
        for (std::size_t k = 0; k < hops; ++k) {
            // The last fragment gets link 0, which ends the chain normally. Only the count differs
            // between the two rounds.
            const std::uint32_t link = k + 1 < hops
                                           ? link_word(3200 + static_cast<std::uint32_t>(hops),
                                                       static_cast<std::uint32_t>(k + 1))
                                           : 0;
            append(chain_page, std::string(1, static_cast<char>('A' + k % 26)), link, 0);
        }
        const std::size_t head = data_page(7);
        append(head, "H", link_word(3200 + static_cast<std::uint32_t>(hops), 0));
        if (hops == 64) {
            const std::string row = joined({head});
            // 65 bytes are the head's "H" and one byte from each of the 64 continuations. The last
            // one has k = 63, and 63 % 26 = 11 makes it an 'L'.
            ASSERT_EQ(row.size(), 65u);
            EXPECT_EQ(row.substr(0, 4), "HABC");
            EXPECT_EQ(row.back(), 'A' + 63 % 26);
        } else {
            try {
                first({head}, {0, 0});
                ADD_FAILURE() << "65 continuation fragments were joined";
            } catch (const domain::InvalidSdfException& e) {
                EXPECT_STREQ(e.what(), kHopError);
            }
        }
    }
}

TEST_F(RowFragmentReassemblerTest, LoopingChainHitsTheHopLimit) {
    const std::size_t loop = data_page(7, 3300);
    // Every hop is valid by itself, as the page, tag and slot all match, so the hop limit is what
    // ends this chain. The error is the same as for a chain that is merely too long.
    append(loop, "x", link_word(3300, 0), 0);  // links to itself
    const std::size_t head = data_page(7);
    append(head, "H", link_word(3300, 0));
    try {
        first({head}, {0, 0});
        ADD_FAILURE() << "a looping chain was joined";
    } catch (const domain::InvalidSdfException& e) {
        EXPECT_STREQ(e.what(), kHopError);
    }
}

TEST_F(RowFragmentReassemblerTest, MissingLinkedSlotFails) {
    const std::size_t target = data_page(7, 3400);
    append(target, "s0", 0, 0);
    append(target, "s1", 0, kSlotFree);  // slot 1 exists but is free
    const std::size_t head_missing = data_page(7);
    // Slot 7 does not exist on the target page, while the second head links to slot 1, which
    // exists but is free. Both must fail in the same way, and not end the row quietly as another
    // owner's page does.
    append(head_missing, "H", link_word(3400, 7));
    const std::size_t head_free = data_page(7);
    append(head_free, "H", link_word(3400, 1));
    for (const std::uint64_t head : {head_missing, head_free}) {
        try {
            first({head}, {0, 0});
            ADD_FAILURE() << "joined a row whose fragment is missing";
        } catch (const domain::InvalidSdfException& e) {
            EXPECT_STREQ(e.what(), kUnresolvedError);
        }
    }
}

// ---- find_head and assemble --------------------------------------------------------------

TEST_F(RowFragmentReassemblerTest, FindHeadLetsAWalkStepPastABrokenRow) {
    const std::size_t cont = data_page(7, 3500);
    append(cont, "-ok", 0, 0);
    const std::size_t page = data_page(7);
    append(page, "r0");
    append(page, "broken", link_word(3500, 9));  // slot 9 does not exist
    append(page, "r2", link_word(3500, 0));
    const std::vector<std::uint64_t> pages = {page};

    // Clears the counts so that the check on the continuation page covers find_head alone.
    storage.reset_read_counts();
    const auto broken = reassembler.find_head(storage, pages, {0, 1});
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->slot, 1u);
    EXPECT_EQ(storage.read_count(cont), 0u) << "find_head joined the row";

    // The position came from find_head before anything was joined, so the caller still has it
    // after this failure and can step to the next slot.
    EXPECT_THROW(reassembler.assemble(storage, pages, *broken), domain::InvalidSdfException);
    const auto after =
        reassembler.find_head(storage, pages, {broken->page_index, broken->slot + 1});
    ASSERT_TRUE(after);
    const AssembledRow row = reassembler.assemble(storage, pages, *after);
    EXPECT_EQ(row.slot, 2u);
    // The row after the broken one is complete and uses the same continuation page, so the earlier
    // failure has not affected it.
    EXPECT_EQ(row.bytes, text("r2-ok"));
}

TEST_F(RowFragmentReassemblerTest, AssembleRejectsAPositionWithoutAHead) {
    const std::size_t page = data_page(7);
    append(page, "r0");
    append(page, "c1", 0, 0);
    const std::vector<std::uint64_t> pages = {page};
    // assemble does not search: it needs the exact position of a head. The three positions below
    // are a continuation, a slot past the last one and a page index past the list. All raise
    // out_of_range, which sets a wrong position apart from a damaged row.
    EXPECT_EQ(reassembler.assemble(storage, pages, {0, 0}).bytes, text("r0"));
    EXPECT_THROW(reassembler.assemble(storage, pages, {0, 1}), std::out_of_range);
    EXPECT_THROW(reassembler.assemble(storage, pages, {0, 2}), std::out_of_range);
    EXPECT_THROW(reassembler.assemble(storage, pages, {1, 0}), std::out_of_range);
}

TEST_F(RowFragmentReassemblerTest, StorageAndResolverErrorsPassThrough) {
    // The page number lies beyond the storage, and the out_of_range error reaches the caller with
    // its type unchanged.
    EXPECT_THROW(first({storage.page_count() + 3}, {0, 0}), std::out_of_range);

    // Fails for every id, which stands for a page map that cannot be read, as opposed to one that
    // merely lacks an entry.
    class ThrowingResolver : public ILogicalPageResolver {
    public:
        std::optional<std::uint64_t> resolve(domain::IPageStorage&, std::uint32_t) override {
            throw domain::InvalidSdfException("broken map");
        }
    };
    RowFragmentReassembler broken_map(std::make_shared<ThrowingResolver>());
    const std::size_t page = data_page(7);
    // The link must not be 0, or the row would end at its head and the resolver would not be
    // asked.
    append(page, "H", link_word(3600, 0));
    try {
        broken_map.assemble(storage, {page}, {0, 0});
        ADD_FAILURE() << "the resolver's error was swallowed";
    } catch (const domain::InvalidSdfException& e) {
        // The error comes with the place of the row it cost.
        EXPECT_EQ(e.what(), "invalid .sdf structure: row at page " + std::to_string(page) +
                                ", slot 0: its continuation is lost: broken map");
    }
}

}  // namespace
}  // namespace sdf::parsing
