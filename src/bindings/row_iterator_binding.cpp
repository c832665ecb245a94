#include "bindings/row_iterator_binding.h"

#include <exception>
#include <optional>

#include "bindings/value_conversion.h"

namespace sdf::bindings {

namespace {

// Walks a table one decoded row at a time. It holds the row it will hand out next; each
// __next__ converts that row, then reads and decodes the following one.
//
// A damaged row does not end the walk: the error raised while reading the following row is kept
// and raised by the next __next__, after the row already decoded has been handed out, and the
// call after that continues with the row behind the damaged one. So every readable row is
// returned exactly once and every damaged row raises exactly once.
class TableRowIterator {
public:
    explicit TableRowIterator(application::TableRowRange range)
        : range_(range), position_(range.end()) {
        advance();
    }

    py::dict next() {
        if (pending_error_) {
            // The walk stands on the damaged row: step past it before reporting it, so that
            // the next call returns the row after it.
            std::exception_ptr error = std::exchange(pending_error_, nullptr);
            advance();
            std::rethrow_exception(error);
        }
        if (position_.at_end()) {
            throw py::stop_iteration();
        }
        const domain::DecodedRow row = std::move(*position_);
        advance();
        ++rows_handed_out_;
        if (keys_.empty()) {
            keys_ = column_keys(row);
        }
        return row_to_dict(row, keys_);
    }

    std::string repr() const {
        const std::string table = py::repr(text_to_python(range_.table().name)).cast<std::string>();
        const bool exhausted = position_.at_end() && !pending_error_;
        return "<TableRowIterator table=" + table +
               " rows_read=" + std::to_string(rows_handed_out_) + (exhausted ? " exhausted>" : ">");
    }

private:
    void advance() {
        try {
            ++position_;
        } catch (...) {
            pending_error_ = std::current_exception();
        }
    }

    application::TableRowRange range_;
    application::TableRowRange::iterator position_;
    std::exception_ptr pending_error_;
    std::vector<py::str> keys_;
    std::uint64_t rows_handed_out_ = 0;
};

}  // namespace

void register_row_iterator_class(py::module_& module) {
    py::class_<TableRowIterator>(
        module, "TableRowIterator",
        "Lazy row-by-row iterator over a table, produced by SqlceDatabase.iterate_table().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &TableRowIterator::next)
        .def("__repr__", &TableRowIterator::repr);
}

py::object make_row_iterator(const application::SqlceDatabase& database,
                             const TableName& table_name) {
    return py::cast(TableRowIterator(database.iterate_table(table_name.utf8)));
}

}  // namespace sdf::bindings
