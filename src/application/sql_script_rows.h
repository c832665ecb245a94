#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/table_row_range.h"
#include "domain/row_values.h"

namespace sdf::application {

// How a table's rows are written as the INSERT statements of a SQL script (tamarack's
// sql_script.py writes the rest of the script around them). The literal of each value, by
// dialect:
//
//   value        tsql                      postgresql                  sqlite
//   NULL         NULL                      NULL                        NULL
//   bit          1 / 0                     true / false                1 / 0
//   integer      decimal                   decimal                     decimal
//   real, float  shortest text of the      '…' (same text), 'NaN',     float: as tsql; real: the
//                float32 / float64; NaN    'Infinity', '-Infinity'     shortest text of its double;
//                and infinities NULL                                   NaN NULL, ±1e999
//                (noted)
//   numeric,     plain decimal text with   as tsql                     '…' (as text)
//   money        its scale
//   datetime     '2001-02-03T04:05:06.007' '2001-02-03 04:05:06.007'   as tsql
//   GUID         '…' lower case            as tsql                     as tsql
//   text         N'…' (' doubled); with    '…'; U+0000 and lone        '…'; with U+0000 or a lone
//                U+0000 or a lone          surrogates as U+FFFD        surrogate CAST(X'…' AS TEXT)
//                surrogate (N'…' +         (noted)                     of its UTF-8 (WTF-8) bytes
//                NCHAR(n) + …)
//   binary       0x…; empty                '\x…'                       X'…'
//                CAST('' AS varbinary(1))
//
// An INSERT holds at most kMaxRowsPerStatement rows and ends after the row that takes its size
// to kStatementSize: the size counts the characters (code points) of the head and of the
// values' literals, not the separators between them.
struct SqlScriptForm {
    enum class Dialect { kTsql, kPostgresql, kSqlite };
    Dialect dialect = Dialect::kTsql;
    // "INSERT INTO target (a, b) VALUES", UTF-8 (a lone surrogate of a name as its three-byte
    // pattern).
    std::string insert_head;
    // The column whose largest (`identity_rising`) or smallest integer is kept in the totals.
    std::optional<std::size_t> identity_column;
    bool identity_rising = true;
};

// What the rows written so far held.
struct SqlScriptTotals {
    std::uint64_t rows = 0;
    // Values noted (tsql: NaN or an infinity written as NULL; postgresql: text with U+0000 or a
    // lone surrogate replaced): (column, count), in the order each column was first noted.
    std::vector<std::pair<std::size_t, std::uint64_t>> notes;
    // The identity column's extreme, when any row held an integer there.
    std::optional<std::int64_t> identity_extreme;
};

class ScriptChunker;
struct ScriptChunk;
template <typename Chunker>
class ParallelShareWalk;

// A table's rows as the INSERT statements of a script, a piece of text at a time, in storage
// order. With `threads` above 1 and a table of more than one share of pages, the values are
// written by that many threads (ParallelShareWalk) and the statements put together on the
// calling thread, so the text is the same whatever the number. A long binary value of more than
// kInlineLobBytes is not read by the threads: its hex text is written long-value chunk by chunk
// as the statements are put together, so that no such value is held whole. Uses no Python, and
// may be driven from any one thread at a time.
class SqlScriptRows {
public:
    static constexpr std::size_t kMaxRowsPerStatement = 1000;
    static constexpr std::uint64_t kStatementSize = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kInlineLobBytes = std::uint64_t{64} << 10;
    // A piece of text ends once it holds this many bytes (at a row's end or between two chunks
    // of a long value).
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

    SqlScriptRows(TableRowRange range, SqlScriptForm form, unsigned threads = 1);
    ~SqlScriptRows();
    SqlScriptRows(SqlScriptRows&&) noexcept;
    SqlScriptRows& operator=(SqlScriptRows&&) noexcept;

    // Appends the next piece of the statements to `out` and sets `rows` to the rows it ends;
    // false when nothing was left (the last statement closed). A damaged row raises after the
    // pieces of the rows before it, naming the row's place ("row N of table T"), and again on
    // every call after.
    bool next_piece(std::string& out, std::uint64_t& rows);

    const SqlScriptTotals& totals() const { return totals_; }

private:
    bool fetch();
    void merge_totals(const ScriptChunk& chunk);
    bool write_row(std::string& out, std::size_t start);

    TableRowRange range_;
    SqlScriptForm form_;
    std::uint64_t head_size_ = 0;
    unsigned threads_;
    SqlScriptTotals totals_;
    std::exception_ptr failure_;
    bool finished_ = false;
    // The chunk being put together, and where in it.
    std::unique_ptr<ScriptChunk> chunk_;
    std::size_t row_ = 0;
    std::size_t offset_ = 0;
    std::size_t lob_ = 0;
    std::uint64_t lob_piece_ = 0;
    bool in_row_ = false;
    std::uint64_t row_size_ = 0;  // the deferred long values' hex of the row under way
    // The statement under way: its rows and size.
    std::size_t in_statement_ = 0;
    std::uint64_t statement_size_ = 0;
    std::uint64_t rows_fetched_ = 0;
    std::unique_ptr<ScriptChunker> serial_;
    // Declared last, so destroyed (its threads stopped) before what they read.
    std::unique_ptr<ParallelShareWalk<ScriptChunker>> parallel_;
};

}  // namespace sdf::application
