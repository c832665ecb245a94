#include "bindings/sqlite_rows_binding.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application/table_row_range.h"
#include "domain/errors.h"
#include "domain/value_text.h"

namespace sdf::bindings {

namespace {

// One value as SQLite takes it: None, int, float, str or bytes, in the text forms of the
// package's value formatter (ISO 8601 datetimes with milliseconds, plain decimals with their
// scale, lower-case GUIDs). Long values stay LazyLob objects and text holding a lone surrogate
// stays a str; both mark the batch for the caller's slower path.
struct SqliteValue {
    bool& needs_care;
    // Salvage: a datetime Python cannot hold is None, its column's index noted here.
    std::vector<std::size_t>* out_of_range = nullptr;
    std::size_t column = 0;

    py::object operator()(std::monostate) const { return py::none(); }
    py::object operator()(std::int64_t v) const { return py::int_(v); }
    py::object operator()(std::uint64_t v) const { return py::int_(v); }
    py::object operator()(double v) const { return py::float_(v); }
    py::object operator()(bool v) const { return py::int_(v ? 1 : 0); }
    py::object operator()(const std::string& v) const {
        needs_care = needs_care || domain::has_lone_surrogate(v);
        return text_to_python(v);
    }
    py::object operator()(const domain::ByteVector& v) const {
        return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
    }
    py::object operator()(const domain::SqlDateTime& v) const {
        // Datetimes Python's datetime cannot hold go through value_to_python, which refuses
        // them as the row dicts do.
        if (!domain::datetime_text_holds(v)) {
            if (out_of_range != nullptr) {
                out_of_range->push_back(column);
                return py::none();
            }
            return value_to_python(domain::SqlValue(v));
        }
        return py::str(domain::datetime_text(v));
    }
    py::object operator()(const domain::SqlDecimal& v) const {
        return py::str(domain::decimal_text(v));
    }
    py::object operator()(const domain::SqlGuid& v) const { return py::str(domain::guid_text(v)); }
    py::object operator()(const domain::SqlMoney& v) const { return py::str(v.decimal_text()); }
    py::object operator()(const domain::LazyLob& v) const {
        needs_care = true;
        return value_to_python(domain::SqlValue(v));
    }
};

// Walks a table and hands out its rows in batches: (rows, needs_care), rows a list of tuples in
// column order. A damaged row raises and ends the walk; a walk that salvages steps past it
// instead, keeps a row whose value is damaged with None there, and lists each such loss in
// `losses` as (page, slot, reason, column): page and slot None for a loss of no one row.
class SqliteRowBatches {
public:
    SqliteRowBatches(application::TableRowRange range, std::size_t batch_rows, bool salvage)
        : range_(range),
          position_(salvage ? range_.before_first() : range_.begin()),
          batch_rows_(batch_rows == 0 ? 1 : batch_rows),
          salvage_(salvage) {}

    py::tuple next() {
        if (salvage_) {
            return next_salvaging();
        }
        if (position_.at_end()) {
            throw py::stop_iteration();
        }
        py::list rows;
        bool needs_care = false;
        const SqliteValue convert{needs_care};
        for (std::size_t n = 0; n < batch_rows_ && !position_.at_end(); ++n, ++position_) {
            const domain::DecodedRow& row = *position_;
            py::tuple values(row.size());
            for (std::size_t i = 0; i < row.size(); ++i) {
                values[i] = std::visit(convert, row[i].second);
            }
            if (PyList_Append(rows.ptr(), values.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return py::make_tuple(rows, needs_care);
    }

    py::list losses() const { return losses_; }
    py::list places() const { return places_; }

private:
    py::tuple next_salvaging() {
        py::list rows;
        places_ = py::list();
        bool needs_care = false;
        std::vector<std::string> damaged;
        std::vector<std::size_t> out_of_range;
        while (static_cast<std::size_t>(py::len(rows)) < batch_rows_) {
            std::optional<domain::DecodedRow> row;
            {
                const py::gil_scoped_release release;
                row = next_row(damaged);
            }
            const py::object page = place(0);
            const py::object slot = place(1);
            for (const std::string& fault : damaged) {
                losses_.append(py::make_tuple(page, slot, text_to_python(fault), py::none()));
            }
            damaged.clear();
            if (!row) {
                if (finished_) {
                    break;
                }
                continue;
            }
            py::tuple values(row->size());
            for (std::size_t i = 0; i < row->size(); ++i) {
                const SqliteValue convert{needs_care, &out_of_range, i};
                values[i] = std::visit(convert, (*row)[i].second);
            }
            for (const std::size_t column : out_of_range) {
                losses_.append(py::make_tuple(
                    page, slot,
                    text_to_python("column " + (*row)[column].first +
                                   ": a datetime out of the range Python holds (kept as None)"),
                    text_to_python((*row)[column].first)));
            }
            out_of_range.clear();
            if (PyList_Append(rows.ptr(), values.ptr()) != 0) {
                throw py::error_already_set();
            }
            places_.append(py::make_tuple(page, slot));
        }
        if (py::len(rows) == 0 && finished_) {
            throw py::stop_iteration();
        }
        return py::make_tuple(rows, needs_care);
    }

    // The next row, its damaged values None and their faults in `damaged`; nothing when the row
    // the walk stands on cannot be joined (its fault in `damaged`) or the walk is over.
    std::optional<domain::DecodedRow> next_row(std::vector<std::string>& damaged) {
        try {
            if (!position_.next_record()) {
                finished_ = true;
                return std::nullopt;
            }
            return range_.decode_keeping_damage(position_.record(), damaged);
        } catch (const domain::InvalidSdfException& error) {
            damaged.emplace_back(error.what());
        } catch (const domain::SdfIOException& error) {
            damaged.emplace_back(error.what());
        }
        // A walk that ends short of the stored count raises at its end.
        finished_ = position_.at_end();
        return std::nullopt;
    }

    // Item `which` (0 page, 1 slot) of where the walk stands, None at its end.
    py::object place(int which) const {
        if (position_.at_end()) {
            return py::none();
        }
        const parsing::RowCursor cursor = position_.cursor();
        const std::vector<std::uint64_t>& pages = range_.table().pages;
        if (cursor.page_index >= pages.size()) {
            return py::none();
        }
        return py::int_(which == 0 ? pages[cursor.page_index] : cursor.slot);
    }

    application::TableRowRange range_;
    application::TableRowRange::iterator position_;
    std::size_t batch_rows_;
    bool salvage_ = false;
    bool finished_ = false;
    py::list losses_;
    py::list places_;  // (page, slot) of each row of the last salvaging batch
};

}  // namespace

void register_sqlite_rows_class(py::module_& module) {
    py::class_<SqliteRowBatches>(
        module, "SqliteRowBatches",
        "Iterator over a table's rows in batches of SQLite-ready tuples, produced by "
        "SqlceDatabase.sqlite_row_batches().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &SqliteRowBatches::next)
        .def_property_readonly("losses", &SqliteRowBatches::losses,
                               "What a salvaging walk stepped past so far: (page, slot, reason, "
                               "column), page and slot None for a loss of no one row.")
        .def_property_readonly("places", &SqliteRowBatches::places,
                               "(page, slot) of each row of the last batch of a salvaging walk.");
}

py::object make_sqlite_row_batches(const application::SqlceDatabase& database,
                                   const TableName& table_name, std::size_t batch_rows,
                                   bool salvage) {
    return py::cast(SqliteRowBatches(database.iterate_table(table_name.utf8), batch_rows, salvage));
}

}  // namespace sdf::bindings
