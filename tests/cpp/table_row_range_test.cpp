/*
 * Checks how a TableRowRange walks a table's rows, using a scripted reassembler and a decoder that
 * reports where a row came from. The reassembler finds the next row head and supplies its bytes,
 * which hold the head's page index and slot; the decoder turns them into page * 100 + slot. A test
 * can therefore compare plain integers to see which rows were reached and in what order. Some
 * scripts make a row fail, to show that the iterator can be advanced again after an error.
 */
#include "application/table_row_range.h"

#include <set>

#include <gtest/gtest.h>

#include "domain/errors.h"
#include "fake_page_storage.h"

namespace sdf::application {
namespace {

using parsing::AssembledRow;
using parsing::RowCursor;

// Row heads at fixed positions; the row whose head is in `broken` cannot be joined.
class ScriptedReassembler : public parsing::IRowFragmentReassembler {
public:
    // Heads must be given in ascending page and slot order, since find_head returns the first
    // match in the list. Broken rows are named by page * 100 + slot, so {1, 0} is 100.
    ScriptedReassembler(std::vector<RowCursor> heads, std::set<std::uint64_t> broken)
        : heads_(std::move(heads)), broken_(std::move(broken)) {}

    std::optional<RowCursor> find_head(domain::IPageStorage&, const std::vector<std::uint64_t>&,
                                       RowCursor from) override {
        for (const RowCursor& head : heads_) {
            // The start position is inclusive: searching from {0, 1} finds {0, 1} again, while {0,
            // 2} finds {0, 4}. A caller has to move past a row to reach the next.
            if (head.page_index > from.page_index ||
                (head.page_index == from.page_index && head.slot >= from.slot)) {
                return head;
            }
        }
        return std::nullopt;
    }
    AssembledRow assemble(domain::IPageStorage&, const std::vector<std::uint64_t>&,
                          RowCursor head) override {
        if (broken_.count(head.page_index * 100 + head.slot)) {
            throw domain::InvalidSdfException("row continuation chain could not be fully resolved");
        }
        // Page index and slot are each cut to one byte, so scripted positions must stay below 256
        // to decode correctly; {2, 7} gives 207.
        return {head.page_index,
                head.slot,
                {static_cast<std::uint8_t>(head.page_index), static_cast<std::uint8_t>(head.slot)}};
    }

private:
    std::vector<RowCursor> heads_;
    std::set<std::uint64_t> broken_;
};

// Decodes a row into one integer: page * 100 + slot.
class PositionDecoder : public parsing::IRowDecoder {
public:
    domain::DecodedRow decode_row(const parsing::TableRowLayout&,
                                  domain::ByteSpan bytes) const override {
        return {{"position", std::int64_t{bytes[0] * 100 + bytes[1]}}};
    }
    void decode_values(const parsing::TableRowLayout&, domain::ByteSpan bytes,
                       std::span<const std::size_t> values,
                       parsing::IRecordValueSink& sink) const override {
        // Every target gets the same position, whatever value index was requested.
        for (std::size_t target = 0; target < values.size(); ++target) {
            sink.signed_integer(target, std::int64_t{bytes[0] * 100 + bytes[1]});
        }
    }
    void decode_long_value(domain::ByteSpan, bool, bool, std::size_t,
                           parsing::IRecordValueSink&) const override {}
};

std::int64_t position_of(const domain::DecodedRow& row) {
    return std::get<std::int64_t>(row.at(0).second);
}

struct Fixture {
    test::FakePageStorage storage{1};
    parsing::TableDefinition table{"t", 1030, {}, {0, 0, 0}};
    PositionDecoder decoder;
    ScriptedReassembler reassembler;
    // Built from the four members above, so it must stay declared after them; the reassembler is
    // then constructed first, even though its arguments come from the constructor below.
    TableRowRange range{storage, table, decoder, reassembler};

    // The heads use page indexes 0 to 2, matching the three entries in the table's page list.
    explicit Fixture(std::set<std::uint64_t> broken = {})
        : reassembler({{0, 1}, {0, 4}, {1, 0}, {2, 7}}, std::move(broken)) {}
};

TEST(TableRowRange, WalksEveryRowInStorageOrder) {
    Fixture f;
    std::vector<std::int64_t> seen;
    for (auto it = f.range.begin(); it != f.range.end(); ++it) {
        seen.push_back(position_of(*it));
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 4, 100, 207}));
}

// Advancing one iterator must not move the other, and two iterators compare equal again once both
// stand on the same row.
TEST(TableRowRange, IteratorsWalkIndependently) {
    Fixture f;
    auto a = f.range.begin();
    auto b = f.range.begin();
    ++a;
    EXPECT_FALSE(a == b);
    ++b;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(position_of(*a), position_of(*b));
}

TEST(TableRowRange, EmptyTableBeginsAtEnd) {
    test::FakePageStorage storage(1);
    parsing::TableDefinition table{"t", 1030, {}, {}};
    PositionDecoder decoder;
    ScriptedReassembler reassembler({}, {});
    TableRowRange range(storage, table, decoder, reassembler);
    EXPECT_TRUE(range.begin() == range.end());
}

TEST(TableRowRange, StepsPastADamagedRowAfterItsError) {
    Fixture f({100});
    auto it = f.range.begin();
    EXPECT_EQ(position_of(*it), 1);
    ++it;
    EXPECT_EQ(position_of(*it), 4);
    // The failed step must still move past {1, 0}; otherwise the next increment would hit the same
    // row and throw again. Until then the iterator holds no row.
    EXPECT_THROW(++it, domain::InvalidSdfException);
    EXPECT_FALSE(it.has_row());
    ++it;  // continues with the row after the damaged one
    ASSERT_TRUE(it.has_row());
    EXPECT_EQ(position_of(*it), 207);
    ++it;
    EXPECT_TRUE(it == f.range.end());
}

TEST(TableRowRange, RowsJoiningMoreBytesThanTheTablePagesRaise) {
    // Heads that share one continuation chain each join all of it; a walk joins at most the
    // bytes of the table's pages (here one page), and the rows that still fit are read.
    class SizedReassembler : public ScriptedReassembler {
    public:
        using ScriptedReassembler::ScriptedReassembler;
        AssembledRow assemble(domain::IPageStorage& storage,
                              const std::vector<std::uint64_t>& pages, RowCursor head) override {
            AssembledRow row = ScriptedReassembler::assemble(storage, pages, head);
            // Resizing keeps the two leading position bytes, so the decoder still works. The first
            // two rows together need 6000 bytes, too many for one page, while the first and third
            // need 4000 and fit.
            row.bytes.resize(head.slot == 7 ? 1000 : 3000);
            return row;
        }
    };
    test::FakePageStorage storage(1);
    parsing::TableDefinition table{"t", 1030, {}, {0}};
    PositionDecoder decoder;
    SizedReassembler reassembler({{0, 1}, {0, 4}, {0, 7}}, {});
    TableRowRange range(storage, table, decoder, reassembler);
    auto it = range.begin();
    EXPECT_EQ(position_of(*it), 1);
    try {
        ++it;
        ADD_FAILURE() << "no InvalidSdfException";
    } catch (const domain::InvalidSdfException& e) {
        EXPECT_STREQ(e.what(),
                     "invalid .sdf structure: table rows hold more bytes than the table's pages");
    }
    // The rejected row must not count towards the limit: 3000 + 1000 fits, but 3000 + 3000 + 1000
    // would not, and slot 7 could not be read.
    ++it;
    ASSERT_TRUE(it.has_row());
    EXPECT_EQ(position_of(*it), 7);
}

}  // namespace
}  // namespace sdf::application
