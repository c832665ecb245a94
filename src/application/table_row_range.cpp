/*
 * Walks a table's rows in page-list order and words the errors met on the way. Each step of the
 * iterator has the reassembler find and join the record after the cursor, then the decoder turn it
 * into a row; the cursor moves past a found row even when that row fails, so a caller may catch
 * the error and step on. A share is the same range over a slice of the page list and carries no
 * stored row count, so the total is checked by a full walk or by counting the heads of all pages.
 */
#include "application/table_row_range.h"

#include <algorithm>
#include <string>

#include "domain/errors.h"
#include "parsing/page_format.h"

namespace sdf::application {

namespace {
constexpr const char* kRowsExceedPages = "table rows hold more bytes than the table's pages";
}  // namespace

domain::DecodedRow TableRowRange::decode_keeping_damage(domain::ByteSpan record,
                                                        std::vector<std::string>& damaged) const {
    return parsing::decode_row_keeping_damage(*sources_.decoder, *sources_.layout, record, damaged);
}

TableRowRange::iterator TableRowRange::begin() const {
    // The first step is taken here, so begin() already reads pages and can throw what a step
    // throws.
    iterator first(sources_);
    ++first;
    return first;
}

// The row number in the error is zero-based: at the third head heads_seen_ is 3 and the error says
// row 2.
TableRowRange::iterator& TableRowRange::iterator::operator++() {
    if (next_record()) {
        try {
            row_ = sources_.decoder->decode_row(*sources_.layout, record_);
        } catch (const domain::DamagedValueException& error) {
            // A value that is damaged while the row around it is sound: its place, as the walks
            // that decode into sinks name it (heads counted from the start of the walk, or of
            // the share).
            std::rethrow_exception(TableRowRange(sources_).at_row(error, heads_seen_ - 1));
        }
    }
    return *this;
}

bool TableRowRange::iterator::next_record() {
    // Pages already in hand (a parsed head page) would let a walk go on after its database was
    // closed.
    if (sources_.storage->is_closed()) {
        throw domain::DatabaseClosedException();
    }
    // Without this test a step past the end would start over, since the end clears has_cursor_ and
    // a walk without a cursor begins at page 0, slot 0.
    if (finished_) {
        return false;
    }
    const parsing::RowCursor from = has_cursor_
                                        ? parsing::RowCursor{cursor_.page_index, cursor_.slot + 1}
                                        : parsing::RowCursor{0, 0};
    // Cleared before the read, so a step that throws does not leave the previous row on show.
    row_.reset();
    record_ = {};
    std::optional<parsing::RowCursor> head;
    // The cursor moves onto a row found even when joining it throws.
    auto move_to_head = [&] {
        if (head) {
            cursor_ = *head;
            has_cursor_ = true;
            ++heads_seen_;
        }
    };
    walk_.table = sources_.table;
    walk_.first_page = sources_.first_page;
    try {
        // The cursor's page_index counts within the list chosen here, so a share starts at 0 too;
        // walk_.first_page holds the share's offset in the table.
        const std::vector<std::uint64_t>& pages =
            sources_.share_pages ? *sources_.share_pages : sources_.table->pages;
        record_ =
            sources_.reassembler->next_row(*sources_.storage, pages, from, head, joined_, walk_);
    } catch (const domain::PageFaultException&) {
        // A whole page lost: the walk stands past it (no row head counted) and goes on after.
        if (head && head->slot >= parsing::data_page::kMaxSlots) {
            cursor_ = *head;
            has_cursor_ = true;
        } else {
            move_to_head();
        }
        throw;
    } catch (...) {
        move_to_head();
        throw;
    }
    if (!head) {
        has_cursor_ = false;
        // Set before the count check: if that throws, the next step returns false instead of
        // throwing again.
        finished_ = true;
        if (!sources_.share_pages) {
            TableRowRange(sources_).check_row_count(heads_seen_);
        }
        return false;
    }
    move_to_head();
    const std::uint64_t limit = sources_.table->pages.size() * domain::kPageSize;
    // Written as a subtraction, which cannot wrap because joined_bytes_ never passes the limit.
    // With two 4096-byte pages the limit is 8192; after 8000 bytes a 200-byte record exceeds the
    // 192 left and throws.
    if (record_.size() > limit - joined_bytes_) {
        record_ = {};
        throw domain::InvalidSdfException(kRowsExceedPages);
    }
    joined_bytes_ += record_.size();
    return true;
}

void TableRowRange::check_row_count(std::uint64_t rows) const {
    const std::optional<std::uint32_t> stored = sources_.stored_row_count;
    // Only a shortfall is an error; more rows than stored, or no stored count, passes.
    if (stored && rows < *stored) {
        throw domain::InvalidSdfException("table " + sources_.table->name +
                                          ": its root page stores " + std::to_string(*stored) +
                                          " rows but its pages hold " + std::to_string(rows) +
                                          "; the pages of the others are missing");
    }
}

void TableRowRange::check_pages_placed() const {
    const std::vector<std::uint32_t>& unplaced = sources_.table->unplaced_page_ids;
    if (!unplaced.empty()) {
        throw domain::InvalidSdfException(
            parsing::unplaced_id_text("table " + sources_.table->name,
                                      "its page list names logical id ", unplaced.front()) +
            (unplaced.size() > 1 ? " (and " + std::to_string(unplaced.size() - 1) + " more)"
                                 : std::string()) +
            "; the rows of that page are in no share");
    }
}

void TableRowRange::check_heads_of_all_pages() const {
    if (!sources_.stored_row_count) {
        return;  // nothing to check against
    }
    // A fresh walk state, so the count starts at the table's first page and leaves any iterator's
    // progress alone.
    parsing::RowWalkState walk;
    walk.table = sources_.table;
    check_row_count(
        sources_.reassembler->count_heads(*sources_.storage, sources_.table->pages, walk));
}

std::exception_ptr TableRowRange::at_row(const domain::InvalidSdfException& error,
                                         std::uint64_t row) const {
    if (sources_.share_pages) {
        // A share counts its rows from its own first page, not from the table's first row.
        return error.with_context(" (row " + std::to_string(row) + " from page index " +
                                  std::to_string(sources_.first_page) + " of table " +
                                  sources_.table->name + ")");
    }
    return error.with_context(" (row " + std::to_string(row) + " of table " + sources_.table->name +
                              ")");
}

TableRowRange TableRowRange::share(std::uint64_t first, std::uint64_t end) const {
    const std::vector<std::uint64_t>& pages = sources_.table->pages;
    // The bounds are half-open indexes into the table's whole list, even when this range is itself
    // a share. Clamping end first keeps first <= end <= size: of 10 pages, (8, 20) gives pages 8
    // and 9, and (12, 20) gives none.
    end = std::min<std::uint64_t>(end, pages.size());
    first = std::min(first, end);
    Sources sources = sources_;
    sources.stored_row_count.reset();
    sources.share_pages = std::make_shared<const std::vector<std::uint64_t>>(
        pages.begin() + static_cast<std::ptrdiff_t>(first),
        pages.begin() + static_cast<std::ptrdiff_t>(end));
    sources.first_page = first;
    return TableRowRange(std::move(sources));
}

std::optional<std::uint64_t> TableRowRange::expected_rows() const {
    if (!sources_.stored_row_count) {
        return std::nullopt;
    }
    // Caps the estimate by what the pages can hold, so a damaged, huge stored count is not passed
    // on.
    const std::uint64_t slots = sources_.table->pages.size() * parsing::data_page::kMaxSlots;
    return std::min<std::uint64_t>(*sources_.stored_row_count, slots);
}

bool TableRowRange::iterator::operator==(const iterator& other) const {
    // An iterator at the end has no cursor, so two ended iterators are equal wherever they
    // stopped.
    if (!has_cursor_ || !other.has_cursor_) {
        return has_cursor_ == other.has_cursor_;
    }
    return cursor_.page_index == other.cursor_.page_index && cursor_.slot == other.cursor_.slot;
}

}  // namespace sdf::application
