/*
 * Writes a table's rows as the INSERT text of a SQL script and hands it to Python piece by piece.
 * make_sql_script_pieces checks the arguments, packs them into a SqlScriptForm and wraps the
 * resulting SqlScriptRows in a Python iterator. Each __next__ draws one piece from that source
 * with the GIL released, then takes the GIL back to build the str. The totals are read from the
 * same source, so they cover the whole table only once the iterator has stopped.
 */
#include "bindings/sql_script_binding.h"

#include <pybind11/stl.h>

#include <utility>

#include "application/sql_script_rows.h"
#include "bindings/decode_threads.h"

namespace sdf::bindings {

namespace {

// Hands out a table's INSERT statements as pieces of text: (text, rows ended in it). Each piece
// is written without the GIL. After the last, `rows`, `notes` and `identity_extreme` tell what
// the rows held.
class SqlScriptPieces {
public:
    explicit SqlScriptPieces(application::SqlScriptRows rows) : rows_(std::move(rows)) {}

    py::tuple next() {
        std::string text;
        std::uint64_t count = 0;
        bool more = false;
        {
            // The piece goes into a std::string, so no Python object is touched while other Python
            // threads run. The inner braces take the GIL back before the code below, which needs
            // it to raise or to build the tuple.
            const py::gil_scoped_release unlocked;
            more = rows_.next_piece(text, count);
        }
        // The flag alone ends the iteration, so a piece in which no row ends (count 0) is still
        // handed out.
        if (!more) {
            throw py::stop_iteration();
        }
        return py::make_tuple(text_to_python(text), count);
    }

    const application::SqlScriptTotals& totals() const { return rows_.totals(); }

private:
    application::SqlScriptRows rows_;
};

}  // namespace

// __iter__ returns the object itself, so a second loop goes on where the first one stopped. The
// property lambdas return copies, which later pieces do not change.
void register_sql_script_class(py::module_& module) {
    py::class_<SqlScriptPieces>(module, "SqlScriptPieces",
                                "Iterator over the INSERT statements of a table's rows in a SQL "
                                "script, produced by SqlceDatabase.sql_script_pieces().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &SqlScriptPieces::next)
        .def_property_readonly(
            "rows", [](const SqlScriptPieces& pieces) { return pieces.totals().rows; },
            "The rows written so far.")
        .def_property_readonly(
            "notes", [](const SqlScriptPieces& pieces) { return pieces.totals().notes; },
            "(column, count) of the values written with a change (tsql: NaN or an infinity as "
            "NULL; postgresql: U+0000 and lone surrogates as U+FFFD), in the order each column "
            "was first noted.")
        .def_property_readonly(
            "identity_extreme",
            [](const SqlScriptPieces& pieces) { return pieces.totals().identity_extreme; },
            "The largest (smallest, when not identity_rising) integer of the identity column "
            "written so far, or None.");
}

py::object make_sql_script_pieces(const application::SqlceDatabase& database,
                                  const TableName& table_name, const std::string& dialect,
                                  const TableName& insert_head,
                                  std::optional<std::size_t> identity_column, bool identity_rising,
                                  std::optional<std::int64_t> threads) {
    application::SqlScriptForm form;
    if (dialect == "tsql") {
        form.dialect = application::SqlScriptForm::Dialect::kTsql;
    } else if (dialect == "postgresql") {
        form.dialect = application::SqlScriptForm::Dialect::kPostgresql;
    } else if (dialect == "sqlite") {
        form.dialect = application::SqlScriptForm::Dialect::kSqlite;
    } else {
        throw py::value_error("dialect must be 'tsql', 'postgresql' or 'sqlite'");
    }
    application::TableRowRange range = database.iterate_table(table_name.utf8);
    // The index counts from zero: with three columns 0 to 2 pass and 3 raises ValueError. Without
    // an identity column the check is skipped.
    if (identity_column && *identity_column >= range.table().columns.size()) {
        throw py::value_error("identity_column is not a column of the table");
    }
    form.insert_head = insert_head.utf8;
    form.identity_column = identity_column;
    form.identity_rising = identity_rising;
    const unsigned thread_count = decode_threads(threads);
    // The form is moved from here, so each of its fields has to be set above this line.
    return py::cast(
        SqlScriptPieces(application::SqlScriptRows(range, std::move(form), thread_count)));
}

}  // namespace sdf::bindings
