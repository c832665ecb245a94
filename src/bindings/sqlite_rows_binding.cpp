#include "bindings/sqlite_rows_binding.h"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "application/table_row_range.h"
#include "domain/value_text.h"

namespace sdf::bindings {

namespace {

// One value as SQLite takes it: None, int, float, str or bytes, in the text forms of the
// package's value formatter (ISO 8601 datetimes with milliseconds, plain decimals with their
// scale, lower-case GUIDs). Long values stay LazyLob objects and text holding a lone surrogate
// stays a str; both mark the batch for the caller's slower path.
struct SqliteValue {
    bool& needs_care;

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
            return value_to_python(domain::SqlValue(v));
        }
        return py::str(domain::datetime_text(v));
    }
    py::object operator()(const domain::SqlDecimal& v) const {
        return py::str(domain::decimal_text(v));
    }
    py::object operator()(const domain::SqlGuid& v) const {
        return py::str(domain::guid_text(v));
    }
    py::object operator()(const domain::SqlMoney& v) const { return py::str(v.decimal_text()); }
    py::object operator()(const domain::LazyLob& v) const {
        needs_care = true;
        return value_to_python(domain::SqlValue(v));
    }
};

// Walks a table and hands out its rows in batches: (rows, needs_care), rows a list of tuples in
// column order. A damaged row raises and ends the walk.
class SqliteRowBatches {
public:
    SqliteRowBatches(application::TableRowRange range, std::size_t batch_rows)
        : range_(range), position_(range_.begin()), batch_rows_(batch_rows == 0 ? 1 : batch_rows) {}

    py::tuple next() {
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

private:
    application::TableRowRange range_;
    application::TableRowRange::iterator position_;
    std::size_t batch_rows_;
};

}  // namespace

void register_sqlite_rows_class(py::module_& module) {
    py::class_<SqliteRowBatches>(
        module, "SqliteRowBatches",
        "Iterator over a table's rows in batches of SQLite-ready tuples, produced by "
        "SqlceDatabase.sqlite_row_batches().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &SqliteRowBatches::next);
}

py::object make_sqlite_row_batches(const application::SqlceDatabase& database,
                                   const TableName& table_name, std::size_t batch_rows) {
    return py::cast(SqliteRowBatches(database.iterate_table(table_name.utf8), batch_rows));
}

}  // namespace sdf::bindings
