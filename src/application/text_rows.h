#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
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
    // The table's columns to write, by index, in the order written; empty: every column, in
    // table order. `keys` and `real_columns` are indexed by place in this list.
    std::vector<std::size_t> columns;
    // JSON Lines only: the text before each value, `"name": ` (JSON text, UTF-8), in the order
    // written.
    std::vector<std::string> keys;
    // Columns whose double holds a `real` (float32) value, printed with the shortest text of the
    // float32; the others' doubles with the shortest text of the double.
    std::vector<bool> real_columns;
};

class TextChunker;
template <typename Chunker>
class ParallelShareWalk;

// A table's rows as text, a chunk of rows at a time, in storage order. The text is UTF-8, with
// a lone surrogate of stored text kept as its three-byte pattern (CSV; WTF-8) or escaped
// (JSON). Uses no Python, and may be driven from any one thread at a time.
//
// With `threads` above 1 and a table of more than one share of pages, the rows are written by
// that many threads of its own (ParallelShareWalk), started by the first next_chunk, and still
// come in storage order; a chunk then also ends where a thread's share of the pages does, and
// every chunk holds at most the rows the first next_chunk asked for. With 1 the calling thread
// writes each chunk as it is asked for.
class TextRows {
public:
    // A chunk ends early, after the row that takes its text to this many bytes: a thousand rows
    // with long values could otherwise make a chunk of gigabytes (and its Python str after it).
    static constexpr std::size_t kChunkBytes = std::size_t{8} << 20;

    TextRows(TableRowRange range, TextForm form, unsigned threads = 1);
    ~TextRows();
    TextRows(TextRows&&) noexcept;
    TextRows& operator=(TextRows&&) noexcept;

    // Appends the next rows, at most `rows` of them (fewer once they hold kChunkBytes of text),
    // to `out`; returns how many. A damaged row
    // ends the chunk before it: the rows before it are in `out`, and the error is raised by the
    // next call (and every call after it), naming the row's place ("row N of table T", N from 0
    // in storage order).
    std::size_t next_chunk(std::string& out, std::size_t rows);

    // Writes the rows from `position` on, at most `rows` of them and none after the row that
    // takes what it wrote to kChunkBytes, to `out`; returns how many.
    // A damaged row leaves none of its text in `out` and its error in `failure`, and ends the
    // rows written.
    std::size_t write_rows(TableRowRange::iterator& position, std::string& out, std::size_t rows,
                           std::exception_ptr& failure);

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
    // The next chunk from the threads; `rows` as in next_chunk.
    std::size_t next_parallel_chunk(std::string& out);

    TableRowRange range_;
    TableRowRange::iterator position_;
    TextForm form_;
    std::string text_;  // a stored text value converted to UTF-8
    std::exception_ptr failure_;
    std::uint64_t row_index_ = 0;  // rows handed out so far
    unsigned threads_;
    // Declared last, so destroyed (its threads stopped) before what they read.
    std::unique_ptr<ParallelShareWalk<TextChunker>> parallel_;
};

// The shortest text that reads back to the same double, spelled as Python's repr() spells a
// float ("0.1", "1e+16", "-0.0", "nan", "inf").
std::string float64_text(double value);
// The shortest text that reads back to the same float32, spelled the same way ("0.15").
std::string float32_text(float value);
// The text forms of datetimes, numerics, money and GUIDs are shared with the SQLite rows and live
// in domain/value_text.h.

}  // namespace sdf::application
