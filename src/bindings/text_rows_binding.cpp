/*
 * Formats a table's rows as CSV or JSON Lines text and gives it to Python in chunks.
 * make_text_row_chunks checks the options, turns column names into indexes and fills a TextForm,
 * from which a TextRows source is built. TextRowChunks owns that source and asks it for one chunk
 * per __next__, releasing the GIL for the formatting and holding it again for the str. The walk
 * goes forward only, and a chunk of no rows ends it.
 */
#include "bindings/text_rows_binding.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "application/text_rows.h"
#include "bindings/decode_threads.h"

namespace sdf::bindings {

namespace {

// Hands out a table's rows as text chunks: (text, rows). Each chunk is formatted without the
// GIL; its text reaches Python as a str that keeps a lone surrogate (surrogatepass).
class TextRowChunks {
public:
    // A chunk size of 0 becomes 1, because next() reads a count of 0 as the end of the table.
    TextRowChunks(application::TextRows rows, std::size_t chunk_rows)
        : rows_(std::move(rows)), chunk_rows_(chunk_rows == 0 ? 1 : chunk_rows) {}

    py::tuple next() {
        std::string text;
        std::size_t count = 0;
        {
            // The lock is given up for this block only; raising StopIteration and building the
            // tuple below both need it.
            const py::gil_scoped_release unlocked;
            count = rows_.next_chunk(text, chunk_rows_);
        }
        if (count == 0) {
            throw py::stop_iteration();
        }
        return py::make_tuple(text_to_python(text), count);
    }

private:
    application::TextRows rows_;
    std::size_t chunk_rows_;
};

}  // namespace

void register_text_rows_class(py::module_& module) {
    py::class_<TextRowChunks>(module, "TextRowChunks",
                              "Iterator over a table's rows as CSV or JSON Lines text, produced "
                              "by SqlceDatabase.text_row_chunks().")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &TextRowChunks::next);
}

py::object make_text_row_chunks(const application::SqlceDatabase& database,
                                const TableName& table_name, const std::string& format,
                                const std::string& bytes_format, const std::string& delimiter,
                                const std::string& null_text, bool escape_formulas,
                                const std::vector<std::string>& keys,
                                const std::vector<bool>& real_columns,
                                const std::optional<std::vector<TableName>>& columns,
                                std::size_t chunk_rows, std::optional<std::int64_t> threads) {
    application::TextForm form;
    if (format == "csv") {
        form.kind = application::TextForm::Kind::kCsv;
    } else if (format == "jsonl") {
        form.kind = application::TextForm::Kind::kJsonLines;
    } else {
        throw py::value_error("format must be 'csv' or 'jsonl'");
    }
    if (bytes_format != "base64" && bytes_format != "hex") {
        throw py::value_error("bytes_format must be 'base64' or 'hex'");
    }
    application::TableRowRange range = database.iterate_table(table_name.utf8);
    const auto& table_columns = range.table().columns;
    // The columns asked for, by name, in the order asked: each once, each a column of the table.
    for (const TableName& wanted : columns.value_or(std::vector<TableName>{})) {
        // Names must match exactly, letter case included. For a table with columns id, name,
        // price, asking for price then id leaves form.columns as 2, 0.
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < table_columns.size() && !found; ++i) {
            if (table_columns[i].name == wanted.utf8) {
                found = i;
            }
        }
        if (!found) {
            throw py::key_error("no such column: " + wanted.utf8);
        }
        if (std::find(form.columns.begin(), form.columns.end(), *found) != form.columns.end()) {
            throw py::value_error("column named twice: " + wanted.utf8);
        }
        form.columns.push_back(*found);
    }
    // An empty list would leave form.columns just as None does, and None stands for the whole
    // table, so the two are told apart here.
    if (columns && columns->empty()) {
        throw py::value_error("columns must name at least one column");
    }
    const std::size_t written = columns ? form.columns.size() : table_columns.size();
    // The flags and keys go by position among the columns written, not those of the table: 2
    // columns asked for out of 5 need 2 real flags and, for JSON Lines, 2 keys. For CSV the number
    // of keys is not checked.
    if (real_columns.size() != written ||
        (form.kind == application::TextForm::Kind::kJsonLines && keys.size() != written)) {
        throw py::value_error("one key and one real flag per column written are needed");
    }
    // Only two names pass the check above, so false here means base64.
    form.hex_bytes = bytes_format == "hex";
    form.delimiter = delimiter;
    form.null_text = null_text;
    form.escape_formulas = escape_formulas;
    form.keys = keys;
    form.real_columns = real_columns;
    const unsigned thread_count = decode_threads(threads);
    return py::cast(
        TextRowChunks(application::TextRows(range, std::move(form), thread_count), chunk_rows));
}

}  // namespace sdf::bindings
