#include "bindings/row_iterator_binding.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/value_conversion.h"
#include "domain/errors.h"

namespace sdf::bindings {

namespace {

// Walks a table one row at a time. Rows are read and joined a few at a time with the
// interpreter's lock released, kept in order, and turned into dicts one per __next__, straight
// from their records.
//
// A damaged row does not end the walk: the error raised while reading it is kept and raised by
// the __next__ after the rows joined before it have been handed out, and the call after that
// continues with the row behind the damaged one; a row whose values cannot be decoded raises
// from its own __next__. So every readable row is returned exactly once and every damaged row
// raises exactly once.
class TableRowIterator {
public:
    // Reads nothing yet: the first __next__ joins the first rows. Needs the interpreter's lock
    // (the dict maker makes the keys).
    TableRowIterator(application::TableRowRange range, ValueOptions options)
        : range_(std::make_unique<application::TableRowRange>(range)),
          position_(range_->before_first()),
          dicts_(std::make_unique<RecordDictMaker>(*range_, options)) {}

    py::dict next() {
        if (range_->database_closed()) {
            throw domain::DatabaseClosedException();
        }
        if (next_ == batch_.size()) {
            if (!pending_error_) {
                fill();
            }
            if (next_ == batch_.size()) {
                if (pending_error_) {
                    // The walk stands on the damaged row; the next fill steps past it.
                    failed_at_ = pending_position_;
                    ++rows_seen_;
                    std::rethrow_exception(std::exchange(pending_error_, nullptr));
                }
                throw py::stop_iteration();
            }
        }
        const std::size_t at = next_++;
        failed_at_ = positions_[at];
        row_at_.reset();
        py::dict row = dicts_->make(batch_.at(at), rows_seen_++);
        failed_at_.reset();
        row_at_ = positions_[at];
        ++rows_handed_out_;
        return row;
    }

    std::string repr() const {
        const std::string table =
            py::repr(text_to_python(range_->table().name)).cast<std::string>();
        const bool exhausted = finished_ && next_ == batch_.size() && !pending_error_;
        return "<TableRowIterator table=" + table +
               " rows_read=" + std::to_string(rows_handed_out_) + (exhausted ? " exhausted>" : ">");
    }

    // Where the row lies whose error the last __next__ raised: its physical page and slot.
    // None after a row was returned, and for an error that is about no one row (a walk that
    // ends short of the stored row count).
    py::object failed_at() const { return to_python(failed_at_); }
    // Where the row lies that the last __next__ returned.
    py::object row_at() const { return to_python(row_at_); }

private:
    // Rows joined per fill: enough that taking the interpreter's lock back costs little per
    // row, few enough that the rows held stay small.
    static constexpr std::size_t kRowsPerFill = 64;

    using PageAndSlot = std::pair<std::uint64_t, std::uint64_t>;

    // Joins rows up to kRowsPerFill, stopping at the end of the table or at a damaged row.
    void fill() {
        batch_.clear();
        positions_.clear();
        next_ = 0;
        if (finished_) {
            return;
        }
        const py::gil_scoped_release release;
        while (batch_.size() < kRowsPerFill) {
            try {
                if (!position_.next_record()) {
                    finished_ = true;
                    return;
                }
            } catch (...) {
                pending_error_ = std::current_exception();
                pending_position_ = position_of(position_);
                return;
            }
            batch_.add(position_.record());
            positions_.push_back(position_of(position_));
        }
    }

    std::optional<PageAndSlot> position_of(const application::TableRowRange::iterator& at) const {
        if (at.at_end()) {
            return std::nullopt;
        }
        const parsing::RowCursor cursor = at.cursor();
        const std::vector<std::uint64_t>& pages = range_->table().pages;
        if (cursor.page_index >= pages.size()) {
            return std::nullopt;
        }
        return PageAndSlot{pages[cursor.page_index], cursor.slot};
    }

    static py::object to_python(const std::optional<PageAndSlot>& at) {
        if (!at) {
            return py::none();
        }
        return py::make_tuple(at->first, at->second);
    }

    // On the heap, so that the dict maker's reference to it survives the iterator's moves.
    std::unique_ptr<application::TableRowRange> range_;
    application::TableRowRange::iterator position_;
    // The rows joined by the last fill, where each lies, and the next to hand out.
    RecordBatch batch_;
    std::vector<std::optional<PageAndSlot>> positions_;
    std::size_t next_ = 0;
    std::exception_ptr pending_error_;
    std::optional<PageAndSlot> pending_position_;
    std::optional<PageAndSlot> failed_at_;
    std::optional<PageAndSlot> row_at_;
    bool finished_ = false;
    std::unique_ptr<RecordDictMaker> dicts_;
    // Rows met so far, damaged ones included: the number of the next row in the walk.
    std::uint64_t rows_seen_ = 0;
    std::uint64_t rows_handed_out_ = 0;
};

}  // namespace

void register_row_iterator_class(py::module_& module) {
    py::class_<TableRowIterator>(
        module, "TableRowIterator",
        "Lazy row-by-row iterator over a table, produced by SqlceDatabase.iterate_table().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &TableRowIterator::next)
        .def("__repr__", &TableRowIterator::repr)
        .def_property_readonly("failed_at", &TableRowIterator::failed_at,
                               "(page, slot) of the row whose error the last __next__ raised, or "
                               "None.")
        .def_property_readonly("row_at", &TableRowIterator::row_at,
                               "(page, slot) of the row the last __next__ returned, or None.");
}

py::object make_row_iterator(const application::SqlceDatabase& database,
                             const TableName& table_name, bool money_as_decimal) {
    std::optional<application::TableRowRange> range;
    {
        // The table's page list may be read here, on its first walk.
        const py::gil_scoped_release release;
        range.emplace(database.iterate_table(table_name.utf8));
    }
    return py::cast(TableRowIterator(*range, ValueOptions{.money_as_decimal = money_as_decimal}));
}

}  // namespace sdf::bindings
