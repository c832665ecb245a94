#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "application/table_row_range.h"
#include "domain/row_values.h"

namespace sdf::application {

// How rows are written as text: CSV or JSON Lines, in the forms the package documents for its
// dumps (tamarack/dump.py, whose Python writer these forms are byte for byte).
struct TextForm {
    enum class Kind { kCsv, kJsonLines };
    Kind kind = Kind::kCsv;
    bool hex_bytes = false;  // else base64
    // CSV only.
    std::string delimiter = ",";  // one character, UTF-8
    std::string null_text;        // UTF-8
    bool escape_formulas = false;
    // JSON Lines only: the text before each value, `"name": ` (JSON text, UTF-8), in column order.
    std::vector<std::string> keys;
    // Columns whose double holds a `real` (float32) value, printed with the shortest text of the
    // float32; the others' doubles with the shortest text of the double.
    std::vector<bool> real_columns;
};

// A table's rows as text, a chunk of rows at a time, in storage order. The text is UTF-8, with
// a lone surrogate of stored text kept as its three-byte pattern (CSV; WTF-8) or escaped
// (JSON). Uses no Python.
class TextRows {
public:
    TextRows(TableRowRange range, TextForm form);

    // Appends the next rows, at most `rows` of them, to `out`; returns how many. A damaged row
    // ends the chunk before it: the rows before it are in `out`, and the error is raised by the
    // next call (and every call after it).
    std::size_t next_chunk(std::string& out, std::size_t rows);

    // Value `column` of a row, after the text that goes before it (delimiter or key), as the
    // record decoder hands the values over: each column in turn, text as stored.
    void write_value(std::size_t column, const domain::SqlValue& value, std::string& out) const;
    void write_stored_text(std::size_t column, domain::ByteSpan stored, bool one_byte_text,
                           std::string& out);

private:
    void write_separator(std::size_t column, std::string& out) const;
    void write_csv_text(std::string_view utf8, std::string& out) const;
    void write_csv_value(const domain::SqlValue& value, bool real, std::string& out) const;
    void write_json_value(const domain::SqlValue& value, bool real, std::string& out) const;
    void write_bytes(const domain::ByteVector& bytes, bool guard, std::string& out) const;

    TableRowRange range_;
    TableRowRange::iterator position_;
    TextForm form_;
    std::string text_;  // a stored text value converted to UTF-8
    std::exception_ptr failure_;
};

// The shortest text that reads back to the same double, spelled as Python's repr() spells a
// float ("0.1", "1e+16", "-0.0", "nan", "inf").
std::string float64_text(double value);
// The shortest text that reads back to the same float32, spelled the same way ("0.15").
std::string float32_text(float value);
// The text forms of datetimes, numerics, money and GUIDs are shared with the SQLite rows and live
// in domain/value_text.h.

}  // namespace sdf::application
