#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain/errors.h"
#include "domain/page_storage.h"
#include "domain/row_values.h"
#include "parsing/i_record_value_sink.h"
#include "parsing/i_row_decoder.h"
#include "parsing/i_row_fragment_reassembler.h"
#include "parsing/table_definition.h"
#include "parsing/table_row_layout.h"

namespace sdf::application {

// The rows of one table in storage order. Holds references into the database that made it and
// is valid while that database lives; cheap to copy, holds no row.
class TableRowRange {
    // What a walk reads through: all owned by the database.
    struct Sources {
        domain::IPageStorage* storage;
        const parsing::TableDefinition* table;
        // Worked out once per walk; shared by the range's copies and iterators.
        std::shared_ptr<const parsing::TableRowLayout> layout;
        const parsing::IRowDecoder* decoder;
        parsing::IRowFragmentReassembler* reassembler;
        // The row count the table's root page stores, when it has one; none for a share.
        std::optional<std::uint32_t> stored_row_count;
        // The pages walked: the table's page list, or one share of it (pages [first, end)).
        std::shared_ptr<const std::vector<std::uint64_t>> share_pages;
        std::uint64_t first_page = 0;
    };

public:
    TableRowRange(domain::IPageStorage& storage, const parsing::TableDefinition& table,
                  const parsing::IRowDecoder& decoder,
                  parsing::IRowFragmentReassembler& reassembler,
                  std::optional<std::uint32_t> stored_row_count = std::nullopt,
                  parsing::FixedText fixed_text = parsing::FixedText::kAsStored)
        : sources_{&storage,
                   &table,
                   std::make_shared<const parsing::TableRowLayout>(table, fixed_text),
                   &decoder,
                   &reassembler,
                   stored_row_count,
                   nullptr,
                   0} {}

    // A position in the walk: the head of the current row and the row decoded there.
    class iterator {
    public:
        const domain::DecodedRow& operator*() const { return *row_; }
        domain::DecodedRow& operator*() { return *row_; }
        // Moves to the next row head and decodes it. The cursor moves before the row is
        // joined and decoded, so when that throws the iterator stands on the damaged row
        // (holding no row) and the next advance continues after it. A row that would bring the
        // walk's joined bytes past the size of the table's pages raises InvalidSdfException.
        // A row with a damaged value (out of its type's range, or offsets that do not add up)
        // raises DamagedValueException with the row's place added (at_row).
        // A walk that ends having met fewer row heads than the root page's stored count raises
        // InvalidSdfException at its end (the iterator then equals end() and stays there): the
        // rows that the count promises and no page holds are lost, and are never dropped in
        // silence. More heads than the count is no error.
        iterator& operator++();
        bool operator==(const iterator& other) const;

        // Moves to the next row head and joins its bytes as operator++ does, with the same
        // checks and errors, without decoding them; false at the end of the walk. The bytes are
        // then record() until the next move, and the iterator holds no decoded row.
        bool next_record();
        domain::ByteSpan record() const { return record_; }
        // The values `values` of the record (as IRowDecoder::decode_values) handed to `sink`,
        // with the record decoder's loop compiled for the sink's own type, so that each value's
        // hand-over is a direct call the compiler can inline: on the paths of Arrow batches and
        // text dumps that call is most of a value's cost. Long values go through the row decoder.
        template <typename Sink>
        void decode_record_into(std::span<const std::size_t> values, Sink& sink) const {
            parsing::decode_record_values(*sources_.layout, record_, values, sink,
                                          *sources_.decoder);
        }

        bool has_row() const { return row_.has_value(); }
        bool at_end() const { return !has_cursor_; }
        // The row head the iterator stands on (meaningful while not at_end()): its index in the
        // table's page list and its slot.
        parsing::RowCursor cursor() const {
            return {cursor_.page_index + sources_.first_page, cursor_.slot};
        }

    private:
        friend class TableRowRange;
        explicit iterator(const Sources& sources) : sources_(sources) {}

        Sources sources_;
        parsing::RowCursor cursor_{};
        bool has_cursor_ = false;
        // The walk has run out of row heads; advancing again stays at the end.
        bool finished_ = false;
        std::uint64_t heads_seen_ = 0;
        std::optional<domain::DecodedRow> row_;
        // The joined bytes of the row the iterator stands on: in the head page (which `walk_`
        // keeps readable) for a row of one fragment, else in `joined_`, one buffer for the whole
        // walk.
        domain::ByteSpan record_;
        domain::ByteVector joined_;
        // The reassembler's memory of this walk: the head page it stands on.
        parsing::RowWalkState walk_;
        // Bytes of the rows joined so far. In a sound table every slot of its pages belongs to
        // one row, so the rows of a walk hold no more bytes than its pages; heads that link into
        // one shared continuation chain would each join all of it.
        std::uint64_t joined_bytes_ = 0;
    };

    // Sits on the first row (reads and decodes it), or equals end() for an empty table.
    iterator begin() const;
    iterator end() const { return iterator(sources_); }
    // Stands before the first row: next_record() (or ++) moves onto it.
    iterator before_first() const { return iterator(sources_); }

    const parsing::TableDefinition& table() const { return *sources_.table; }
    // The values `values` of `record`, the joined bytes of one of this table's rows (as
    // iterator::record() gives them, or a copy of them), handed to `sink` as
    // iterator::decode_record_into hands them.
    template <typename Sink>
    void decode_record(domain::ByteSpan record, std::span<const std::size_t> values,
                       Sink& sink) const {
        parsing::decode_record_values(*sources_.layout, record, values, sink, *sources_.decoder);
    }
    // The row of `record` (joined bytes of one of this table's rows) with each damaged value
    // left none and its fault appended to `damaged` (parsing::decode_row_keeping_damage).
    domain::DecodedRow decode_keeping_damage(domain::ByteSpan record,
                                             std::vector<std::string>& damaged) const;
    // Every value of a row, in column order: what decode_record_into takes to decode them all.
    std::span<const std::size_t> all_values() const { return sources_.layout->all_values(); }
    // The rows the root page's stored count promises, no more than the table's pages have slots
    // for (a damaged count may promise billions); none without a count. A hint for sizing
    // buffers: a walk may meet more rows than the count.
    std::optional<std::uint64_t> expected_rows() const;
    // Whether the database the walk reads was closed.
    bool database_closed() const { return sources_.storage->is_closed(); }

    // The rows whose heads lie in pages [first, end) of the table's page list, in storage
    // order: one share of a walk that several threads make together. A row that continues
    // into pages past the share is joined by the share where its head is, and its continuation
    // fragments are never heads, so every row belongs to exactly one share. A share has no
    // stored count to check; the caller adds up the shares' rows and calls check_row_count.
    TableRowRange share(std::uint64_t first, std::uint64_t end) const;
    std::uint64_t page_count() const { return sources_.table->pages.size(); }
    // Raises InvalidSdfException when a whole walk that met `rows` row heads met fewer than the
    // root page's stored count promises (the check a whole walk makes at its end).
    void check_row_count(std::uint64_t rows) const;
    // What makes independent shares of a table (each reading its own run of pages and no one
    // adding up their rows) as sound as a whole walk. check_pages_placed raises
    // InvalidSdfException naming the table and the first logical id its page list names that
    // the page map does not place (that page's rows are in no share). check_heads_of_all_pages
    // counts the row heads of every page of the table's list, slot directories only and each
    // page verified as a walk verifies it, and raises as check_row_count does; one share
    // makes it.
    void check_pages_placed() const;
    void check_heads_of_all_pages() const;
    // `error` (of its own type) with the place of the row it is about added: "... (row N of
    // table T)", N counted from 0 in storage order, as every walk that hands rows out names it.
    // For a share N counts from the share's first page: "... (row N from page index F of table
    // T)", F that page's index in the table's page list.
    std::exception_ptr at_row(const domain::InvalidSdfException& error, std::uint64_t row) const;

private:
    explicit TableRowRange(Sources sources) : sources_(std::move(sources)) {}

    Sources sources_;
};

}  // namespace sdf::application
