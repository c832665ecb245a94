#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application/parallel_share_walk.h"
#include "application/table_row_range.h"
#include "domain/errors.h"
#include "fake_page_storage.h"
#include "parsing/row_fragment_reassembler.h"
#include "row_test_support.h"

namespace sdf::application {
namespace {

using test::kSlotStart;
using test::link_word;

// Only the joined bytes are looked at here.
class NoDecoder : public parsing::IRowDecoder {
public:
    domain::DecodedRow decode_row(const parsing::TableRowLayout&, domain::ByteSpan) const override {
        return {};
    }
    void decode_values(const parsing::TableRowLayout&, domain::ByteSpan,
                       std::span<const std::size_t>, parsing::IRecordValueSink&) const override {}
    void decode_long_value(domain::ByteSpan, bool, bool, std::size_t,
                           parsing::IRecordValueSink&) const override {}
};

struct Row {
    std::uint64_t page_index;
    std::uint64_t slot;
    std::string bytes;
    bool operator==(const Row&) const = default;
};

std::vector<Row> walk(const TableRowRange& range) {
    std::vector<Row> rows;
    for (auto position = range.before_first(); position.next_record();) {
        const domain::ByteSpan bytes = position.record();
        rows.push_back({position.cursor().page_index, position.cursor().slot,
                        std::string(bytes.begin(), bytes.end())});
    }
    return rows;
}

// Four data pages; the last row of pages 0 and 2 continues on the page after it (as the engine
// writes a row that fills a page's last bytes), so those continuations are the first slots of
// pages 1 and 3, and page 2 holds no head but its continuation's head row.
class TableRowShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::size_t n = storage.add_page();
            test::init_data_page(storage.page(n), 7);
            test::set_own_logical_id(storage.page(n), 3000 + i);
            resolver->map[3000 + i] = n;
            table.pages.push_back(n);
            // Each page is verified under the id it was listed with, also in a share that
            // starts past the table's first page.
            table.page_ids.push_back(3000 + i);
        }
        auto add = [&](std::size_t page, const std::string& payload, std::uint32_t link,
                       std::uint32_t flags) {
            test::append_record(storage.page(table.pages[page]),
                                domain::ByteVector(payload.begin(), payload.end()), link, flags);
        };
        add(0, "a", 0, kSlotStart);
        add(0, "b+", link_word(3001, 0), kSlotStart);
        add(1, "b-tail", 0, 0);
        add(1, "c", 0, kSlotStart);
        add(2, "d+", link_word(3003, 0), kSlotStart);
        add(3, "d-tail", 0, 0);
        add(3, "e", 0, kSlotStart);
    }

    test::FakePageStorage storage;
    std::shared_ptr<test::MapResolver> resolver = std::make_shared<test::MapResolver>();
    parsing::RowFragmentReassembler reassembler{resolver};
    NoDecoder decoder;
    // Its data pages carry the table's id as their owner.
    parsing::TableDefinition table{"T", 7, {}, {}};
};

TEST_F(TableRowShareTest, SharesCutAnywhereMeetEveryRowOnceWhereItsHeadIs) {
    const TableRowRange whole(storage, table, decoder, reassembler, 5);
    const std::vector<Row> expected = {
        {0, 0, "a"}, {0, 1, "b+b-tail"}, {1, 1, "c"}, {2, 0, "d+d-tail"}, {3, 1, "e"}};
    ASSERT_EQ(walk(whole), expected);
    for (std::uint64_t cut = 0; cut <= 4; ++cut) {
        for (std::uint64_t second = cut; second <= 4; ++second) {
            std::vector<Row> rows = walk(whole.share(0, cut));
            for (const Row& row : walk(whole.share(cut, second))) {
                rows.push_back(row);
            }
            for (const Row& row : walk(whole.share(second, 4))) {
                rows.push_back(row);
            }
            EXPECT_EQ(rows, expected) << "shares cut at " << cut << " and " << second;
        }
    }
    EXPECT_TRUE(walk(whole.share(3, 99)) == std::vector<Row>({{3, 1, "e"}}));
    EXPECT_TRUE(walk(whole.share(9, 99)).empty());
}

// A row that continues on the next page of the list: the walk reaches that page next and takes
// it from the row's join, not from the storage a second time.
TEST_F(TableRowShareTest, AWalkReadsEachPageOnceThoughRowsContinueOntoTheNext) {
    const TableRowRange whole(storage, table, decoder, reassembler, 5);
    storage.reset_read_counts();
    ASSERT_EQ(walk(whole).size(), 5u);
    for (const std::uint64_t page : table.pages) {
        EXPECT_EQ(storage.read_count(page), 1u) << "page " << page;
    }
}

TEST_F(TableRowShareTest, AShareLeavesTheStoredCountToItsCaller) {
    const TableRowRange whole(storage, table, decoder, reassembler, 7);
    EXPECT_EQ(walk(whole.share(0, 2)).size(), 3u);  // no error: the count is the whole table's
    EXPECT_NO_THROW(whole.check_row_count(7));
    try {
        whole.check_row_count(5);
        FAIL() << "no error for rows that no page holds";
    } catch (const domain::InvalidSdfException& error) {
        EXPECT_EQ(error.detail(),
                  "table T: its root page stores 7 rows but its pages hold 5; the pages of the "
                  "others are missing");
    }
    EXPECT_THROW(walk(whole), domain::InvalidSdfException);
}

// What independent shares check on their own: the heads of every page (continuations are not
// heads), each page read once and verified, against the stored count; the ids the map did not
// place.
TEST_F(TableRowShareTest, SharesCheckTheWholeTableWithoutJoiningARow) {
    storage.reset_read_counts();
    EXPECT_NO_THROW(
        TableRowRange(storage, table, decoder, reassembler, 5).check_heads_of_all_pages());
    for (const std::uint64_t page : table.pages) {
        EXPECT_EQ(storage.read_count(page), 1u) << "page " << page;
    }
    EXPECT_NO_THROW(TableRowRange(storage, table, decoder, reassembler).check_heads_of_all_pages());
    try {
        TableRowRange(storage, table, decoder, reassembler, 6).check_heads_of_all_pages();
        FAIL() << "no error for a row that no page holds";
    } catch (const domain::InvalidSdfException& error) {
        EXPECT_EQ(error.detail(),
                  "table T: its root page stores 6 rows but its pages hold 5; the pages of the "
                  "others are missing");
    }
    test::set_own_logical_id(storage.page(table.pages[2]), 3999);  // not the page listed
    EXPECT_THROW(TableRowRange(storage, table, decoder, reassembler, 5).check_heads_of_all_pages(),
                 domain::PageFaultException);

    const TableRowRange whole(storage, table, decoder, reassembler, 5);
    EXPECT_NO_THROW(whole.check_pages_placed());
    table.unplaced_page_ids = {3004, 3005};
    try {
        whole.check_pages_placed();
        FAIL() << "no error for a page the map does not place";
    } catch (const domain::InvalidSdfException& error) {
        EXPECT_EQ(error.detail(),
                  "table T: its page list names logical id 3004, which the page map does not "
                  "place (and 1 more); the rows of that page are in no share");
    }
}

// Chunks of at most two rows' joined bytes; a row whose bytes are `damaged` raises as a damaged
// row does. Counts the chunks it makes and those it is given back.
class RowBytesChunker {
public:
    using Chunk = std::vector<std::string>;
    static inline std::atomic<int> made{0};
    static inline std::atomic<int> released{0};

    explicit RowBytesChunker(std::string damaged, std::size_t rows_a_chunk = 2)
        : damaged_(std::move(damaged)), rows_a_chunk_(rows_a_chunk) {}

    void begin(const TableRowRange& share, std::uint64_t /*expected_rows*/) {
        rows_ = 0;
        position_.emplace(share.before_first());  // the walk keeps what it reads
    }
    bool next(Chunk& out) {
        while (out.size() < rows_a_chunk_ && position_->next_record()) {
            const domain::ByteSpan bytes = position_->record();
            std::string row(bytes.begin(), bytes.end());
            if (row == damaged_) {
                throw domain::InvalidSdfException("row " + row + " is damaged");
            }
            out.push_back(std::move(row));
            ++rows_;
        }
        made += out.empty() ? 0 : 1;
        return !out.empty();
    }
    std::uint64_t rows() const { return rows_; }
    static void release(Chunk& /*chunk*/) { ++released; }

private:
    std::string damaged_;
    std::size_t rows_a_chunk_;
    std::optional<TableRowRange::iterator> position_;
    std::uint64_t rows_ = 0;
};

std::vector<std::string> parallel_walk(const TableRowRange& range, std::uint64_t share_pages,
                                       unsigned threads, const std::string& damaged = "") {
    ParallelShareWalk<RowBytesChunker> walk(range, share_pages, threads, [damaged] {
        return std::make_unique<RowBytesChunker>(damaged);
    });
    std::vector<std::string> rows;
    for (std::vector<std::string> chunk; walk.next(chunk); chunk.clear()) {
        EXPECT_LE(chunk.size(), 2u);
        rows.insert(rows.end(), chunk.begin(), chunk.end());
    }
    return rows;
}

TEST_F(TableRowShareTest, AParallelWalkHandsOutTheRowsOfOneWalkInOrder) {
    const TableRowRange whole(storage, table, decoder, reassembler, 5);
    const std::vector<std::string> expected = {"a", "b+b-tail", "c", "d+d-tail", "e"};
    for (const std::uint64_t share_pages : {1, 2, 3, 9}) {
        for (const unsigned threads : {2u, 3u, 8u}) {
            EXPECT_EQ(parallel_walk(whole, share_pages, threads), expected)
                << share_pages << " pages a share, " << threads << " threads";
        }
    }
    // The stored count is checked once every share has been handed out.
    const TableRowRange promised_more(storage, table, decoder, reassembler, 6);
    EXPECT_THROW(parallel_walk(promised_more, 1, 3), domain::InvalidSdfException);
}

TEST_F(TableRowShareTest, AParallelWalkRaisesADamagedRowAfterTheRowsBeforeIt) {
    const TableRowRange whole(storage, table, decoder, reassembler, 5);
    for (const std::uint64_t share_pages : {1, 4}) {
        ParallelShareWalk<RowBytesChunker> walk(
            whole, share_pages, 3, [] { return std::make_unique<RowBytesChunker>("d+d-tail"); });
        std::vector<std::string> rows;
        try {
            for (std::vector<std::string> chunk; walk.next(chunk); chunk.clear()) {
                rows.insert(rows.end(), chunk.begin(), chunk.end());
            }
            FAIL() << "no error for the damaged row";
        } catch (const domain::InvalidSdfException& error) {
            EXPECT_EQ(error.detail(), "row d+d-tail is damaged (row 3 of table T)");
        }
        // A chunk under way when the row failed is dropped with it, and nothing after is given.
        const std::vector<std::string> before = {"a", "b+b-tail", "c"};
        EXPECT_EQ(rows, share_pages == 1
                            ? before
                            : std::vector<std::string>(before.begin(), before.begin() + 2))
            << share_pages;
    }
}

// A share that makes more chunks than may wait: its thread waits for the reader beyond them,
// holding the next, and every row still comes, in order.
TEST_F(TableRowShareTest, AShareHoldsNoMoreWaitingChunksThanItMay) {
    // A table of one page with twelve rows of one fragment each, a chunk a row.
    const std::size_t n = storage.add_page();
    test::init_data_page(storage.page(n), 8);
    test::set_own_logical_id(storage.page(n), 3100);
    resolver->map[3100] = n;
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        expected.push_back("r" + std::to_string(i));
        test::append_record(storage.page(n),
                            domain::ByteVector(expected.back().begin(), expected.back().end()), 0,
                            kSlotStart);
    }
    parsing::TableDefinition one_page{"U", 8, {}, {}};
    one_page.pages.push_back(n);
    one_page.page_ids.push_back(3100);
    const TableRowRange whole(storage, one_page, decoder, reassembler, 12);

    constexpr std::size_t kMost = ParallelShareWalk<RowBytesChunker>::kMaxQueuedChunks;
    RowBytesChunker::made = 0;
    RowBytesChunker::released = 0;
    ParallelShareWalk<RowBytesChunker> walk(
        whole, 1, 2, [] { return std::make_unique<RowBytesChunker>("", 1); });
    std::vector<std::string> rows;
    std::vector<std::string> chunk;
    ASSERT_TRUE(walk.next(chunk));
    rows.push_back(chunk.front());
    // One handed out, kMost waiting and one made that waits to join them: the thread gets
    // there (however slow the machine) and goes no further.
    constexpr int kBound = static_cast<int>(1 + kMost + 1);
    for (int waited = 0; RowBytesChunker::made < kBound && waited < 5000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(RowBytesChunker::made, kBound);
    for (chunk.clear(); walk.next(chunk); chunk.clear()) {
        rows.insert(rows.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(rows, expected);
}

TEST_F(TableRowShareTest, AParallelWalkLeftUnderWayReleasesTheChunksNotHandedOut) {
    const TableRowRange whole(storage, table, decoder, reassembler, 5);
    RowBytesChunker::made = 0;
    RowBytesChunker::released = 0;
    {
        ParallelShareWalk<RowBytesChunker> walk(
            whole, 1, 4, [] { return std::make_unique<RowBytesChunker>(""); });
        std::vector<std::string> chunk;
        ASSERT_TRUE(walk.next(chunk));
        EXPECT_EQ(chunk.front(), "a");
    }
    EXPECT_EQ(RowBytesChunker::made - RowBytesChunker::released, 1);
}

}  // namespace
}  // namespace sdf::application
