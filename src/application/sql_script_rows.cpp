#include "application/sql_script_rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "application/parallel_share_walk.h"
#include "application/text_rows.h"
#include "domain/errors.h"
#include "domain/value_text.h"
#include "parsing/i_record_value_sink.h"

namespace sdf::application {

namespace {

using Dialect = SqlScriptForm::Dialect;

// Rows a chunk of the walk holds at most; a chunk also ends after the row that takes its text
// to the text dumps' bound (TextRows::kChunkBytes), for the same reason.
constexpr std::size_t kChunkRows = 4096;

// The characters (code points) of UTF-8 text: its bytes but the continuation bytes. A lone
// surrogate's three-byte pattern counts one, as it is one character of a Python str.
std::uint64_t code_points(std::string_view utf8) {
    std::uint64_t continuation = 0;
    for (const char c : utf8) {
        continuation += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 1 : 0;
    }
    return utf8.size() - continuation;
}

// `text` as a standard SQL string literal: between single quotes, each quote doubled.
void append_quoted(std::string_view text, std::string& out) {
    domain::append_doubling_quotes(text, '\'', out);
}

template <typename Integer>
void append_integer(Integer value, std::string& out) {
    char buffer[24];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, done.ptr);
}

}  // namespace

// Where a row's text ends in a chunk, and the characters of its values' literals (those of a
// deferred long value's hex not counted).
struct ScriptRowMark {
    std::size_t end = 0;
    std::uint64_t size = 0;
};

// A long binary value whose hex text goes at `offset` of the chunk's text, in row `row` of it.
struct DeferredLob {
    std::size_t row = 0;
    std::size_t offset = 0;
    domain::LazyLob value;
};

// What the threads make of a share's rows: each row's values (literals joined by ", "), and what
// they held. The statements are put together from it on the reading thread.
struct ScriptChunk {
    std::string text;
    std::vector<ScriptRowMark> rows;
    std::vector<DeferredLob> lobs;
    std::vector<std::pair<std::size_t, std::uint64_t>> notes;
    std::optional<std::int64_t> identity_extreme;

    void clear() {
        text.clear();
        rows.clear();
        lobs.clear();
        notes.clear();
        identity_extreme.reset();
    }
};

namespace {

void add_note(std::vector<std::pair<std::size_t, std::uint64_t>>& notes, std::size_t column,
              std::uint64_t count) {
    for (auto& [noted, number] : notes) {
        if (noted == column) {
            number += count;
            return;
        }
    }
    notes.emplace_back(column, count);
}

std::optional<std::int64_t> extreme_of(std::optional<std::int64_t> a, std::optional<std::int64_t> b,
                                       bool rising) {
    if (!a || !b) {
        return a ? a : b;
    }
    return rising ? std::max(*a, *b) : std::min(*a, *b);
}

// Writes each value of a row, as the record decoder hands them over in column order, as its
// literal in the script's dialect.
class ScriptValueWriter final : public parsing::IRecordValueSink {
public:
    explicit ScriptValueWriter(const SqlScriptForm& form)
        : dialect_(form.dialect),
          identity_column_(form.identity_column),
          identity_rising_(form.identity_rising) {}

    // The next row of `position` into `chunk`; false after the last. A damaged row throws and
    // leaves `chunk` as it was.
    bool write_row(TableRowRange::iterator& position, std::span<const std::size_t> values,
                   ScriptChunk& chunk) {
        if (!position.next_record()) {
            return false;
        }
        const std::size_t text_start = chunk.text.size();
        const std::size_t lobs = chunk.lobs.size();
        chunk_ = &chunk;
        out_ = &chunk.text;
        row_size_ = 0;
        row_notes_.clear();
        identity_value_.reset();
        try {
            position.decode_record_into(values, *this);
        } catch (...) {
            chunk.text.resize(text_start);
            chunk.lobs.erase(chunk.lobs.begin() + static_cast<std::ptrdiff_t>(lobs),
                             chunk.lobs.end());
            throw;
        }
        chunk.rows.push_back({chunk.text.size(), row_size_});
        for (const std::size_t column : row_notes_) {
            add_note(chunk.notes, column, 1);
        }
        chunk.identity_extreme =
            extreme_of(chunk.identity_extreme, identity_value_, identity_rising_);
        return true;
    }

    void null(std::size_t column) override {
        begin(column);
        out() += "NULL";
        end();
    }
    void signed_integer(std::size_t column, std::int64_t value) override {
        begin(column);
        append_integer(value, out());
        end();
        if (identity_column_ == column) {
            identity_value_ = value;
        }
    }
    void unsigned_integer(std::size_t column, std::uint64_t value) override {
        begin(column);
        append_integer(value, out());
        end();
        if (identity_column_ == column &&
            value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            identity_value_ = static_cast<std::int64_t>(value);
        }
    }
    void real(std::size_t column, float value) override {
        if (dialect_ == Dialect::kSqlite) {
            // The SQLite rows carry a real as the double that holds it.
            double_float(column, static_cast<double>(value));
            return;
        }
        floating(column, value, std::isfinite(value) ? float32_text(value) : std::string());
    }
    void double_float(std::size_t column, double value) override {
        floating(column, value, std::isfinite(value) ? float64_text(value) : std::string());
    }
    void bit(std::size_t column, bool value) override {
        begin(column);
        if (dialect_ == Dialect::kPostgresql) {
            out() += value ? "true" : "false";
        } else {
            out() += value ? '1' : '0';
        }
        end();
    }
    void money(std::size_t column, domain::SqlMoney value) override {
        exact(column, value.decimal_text());
    }
    void numeric(std::size_t column, const domain::SqlDecimal& value) override {
        exact(column, domain::decimal_text(value));
    }
    void datetime(std::size_t column, domain::SqlDateTime value) override {
        std::string text = domain::datetime_text(value);
        if (dialect_ == Dialect::kPostgresql) {
            text[10] = ' ';  // "2001-02-03 04:05:06.007"
        }
        begin(column);
        append_quoted(text, out());
        end();
    }
    void guid(std::size_t column, const domain::SqlGuid& value) override {
        begin(column);
        append_quoted(domain::guid_text(value), out());
        end();
    }
    void text(std::size_t column, domain::ByteSpan stored, bool one_byte_text) override {
        utf8_.resize(domain::stored_text_utf8_bound(stored, one_byte_text));
        utf8_.resize(domain::stored_text_to_utf8(stored, one_byte_text, false, utf8_.data()));
        text_literal(column, utf8_);
    }
    void binary(std::size_t column, domain::ByteSpan bytes) override {
        begin(column);
        binary_literal(bytes);
        end();
    }
    void long_value(std::size_t column, domain::LazyLob value) override {
        if (value.is_text()) {
            text_literal(column, value.read_text());
            return;
        }
        begin(column);
        const std::uint64_t size = value.size();
        if (size <= SqlScriptRows::kInlineLobBytes) {
            binary_literal(value.read_all(), size != 0);
        } else {
            // Left to the reading thread, which writes it a long-value chunk at a time.
            out() += opening();
            chunk_->lobs.push_back({chunk_->rows.size(), out().size(), std::move(value)});
            out() += closing();
        }
        end();
    }

    // A binary literal's text before and after the hex digits.
    static std::string_view opening(Dialect dialect) {
        return dialect == Dialect::kTsql ? "0x" : dialect == Dialect::kPostgresql ? "'\\x" : "X'";
    }
    static std::string_view closing(Dialect dialect) {
        return dialect == Dialect::kTsql ? "" : "'";
    }

private:
    std::string& out() { return *out_; }
    std::string_view opening() const { return opening(dialect_); }
    std::string_view closing() const { return closing(dialect_); }

    void begin(std::size_t column) {
        if (column > 0) {
            out() += ", ";
        }
        value_start_ = out().size();
    }
    // The literal just written counts toward the statement's size.
    void end() { row_size_ += code_points(std::string_view(out()).substr(value_start_)); }

    void note(std::size_t column) {
        if (std::find(row_notes_.begin(), row_notes_.end(), column) == row_notes_.end()) {
            row_notes_.push_back(column);
        }
    }

    // A real or float; `text` its shortest text when finite.
    void floating(std::size_t column, double value, const std::string& text) {
        begin(column);
        const bool finite = std::isfinite(value);
        switch (dialect_) {
            case Dialect::kTsql:
                if (finite) {
                    out() += text;
                } else {
                    note(column);  // SQL Server stores no NaN or infinity
                    out() += "NULL";
                }
                break;
            case Dialect::kPostgresql:
                // A quoted literal, read by the column's own type (float4in, float8in): no
                // detour through numeric, which would lose -0 and round twice.
                if (finite) {
                    out() += '\'';
                    out() += text;
                    out() += '\'';
                } else if (std::isnan(value)) {
                    out() += "'NaN'";
                } else {
                    out() += value > 0 ? "'Infinity'" : "'-Infinity'";
                }
                break;
            case Dialect::kSqlite:
                if (finite) {
                    out() += text;
                } else if (std::isnan(value)) {
                    out() += "NULL";  // SQLite has no NaN
                } else {
                    out() += value > 0 ? "1e999" : "-1e999";
                }
                break;
        }
        end();
    }

    // A numeric or money value: bare decimal text, but text to SQLite (as the SQLite export
    // stores it).
    void exact(std::size_t column, const std::string& text) {
        begin(column);
        if (dialect_ == Dialect::kSqlite) {
            append_quoted(text, out());
        } else {
            out() += text;
        }
        end();
    }

    void binary_literal(domain::ByteSpan bytes, bool stored_bytes = false) {
        if (bytes.empty() && !stored_bytes && dialect_ == Dialect::kTsql) {
            out() += "CAST('' AS varbinary(1))";  // the empty binary; a bare 0x is hard on parsers
            return;
        }
        out() += opening();
        domain::append_hex(bytes, out());
        out() += closing();
    }

    void text_literal(std::size_t column, std::string_view utf8) {
        begin(column);
        const bool awkward =
            std::memchr(utf8.data(), 0, utf8.size()) != nullptr || domain::has_lone_surrogate(utf8);
        if (!awkward) {
            if (dialect_ == Dialect::kTsql) {
                out() += 'N';
            }
            append_quoted(utf8, out());
        } else if (dialect_ == Dialect::kSqlite) {
            // Its UTF-8 (WTF-8) bytes as TEXT, as the SQLite export stores it.
            out() += "CAST(X'";
            domain::append_hex(
                domain::ByteSpan(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()),
                out());
            out() += "' AS TEXT)";
        } else if (dialect_ == Dialect::kPostgresql) {
            note(column);  // PostgreSQL's text holds neither
            replaced_.clear();
            for_each_piece(utf8, [&](std::string_view plain, std::optional<std::uint32_t> unit) {
                replaced_.append(plain);
                if (unit) {
                    replaced_.append(domain::kReplacementCharacterUtf8);
                }
            });
            append_quoted(replaced_, out());
        } else {
            // (N'…' + NCHAR(0) + NCHAR(55357) + …): the UTF-16 code units exact.
            out() += '(';
            bool first = true;
            for_each_piece(utf8, [&](std::string_view plain, std::optional<std::uint32_t> unit) {
                if (!plain.empty()) {
                    out() += first ? "N" : " + N";
                    append_quoted(plain, out());
                    first = false;
                }
                if (unit) {
                    out() += first ? "NCHAR(" : " + NCHAR(";
                    append_integer(*unit, out());
                    out() += ')';
                    first = false;
                }
            });
            out() += ')';
        }
        end();
    }

    // Calls `piece(plain, unit)` for each run of plain text and the U+0000 or lone surrogate
    // (its code unit) after it (none after the last run).
    template <typename Piece>
    static void for_each_piece(std::string_view utf8, Piece piece) {
        std::size_t plain = 0;
        for (std::size_t i = 0; i < utf8.size();) {
            const auto byte = static_cast<unsigned char>(utf8[i]);
            if (byte == 0) {
                piece(utf8.substr(plain, i - plain), std::uint32_t{0});
                plain = ++i;
            } else if (i + 2 < utf8.size() && domain::is_surrogate_pattern(
                                                  byte, static_cast<unsigned char>(utf8[i + 1]))) {
                const std::uint32_t unit =
                    ((byte & 0x0Fu) << 12) |
                    ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
                piece(utf8.substr(plain, i - plain), unit);
                i += 3;
                plain = i;
            } else {
                ++i;
            }
        }
        if (plain < utf8.size()) {
            piece(utf8.substr(plain), std::nullopt);
        }
    }

    Dialect dialect_;
    std::optional<std::size_t> identity_column_;
    bool identity_rising_;
    ScriptChunk* chunk_ = nullptr;
    std::string* out_ = nullptr;
    std::size_t value_start_ = 0;
    std::uint64_t row_size_ = 0;
    std::vector<std::size_t> row_notes_;
    std::optional<std::int64_t> identity_value_;
    std::string utf8_;      // a stored text value converted
    std::string replaced_;  // text with its U+0000 and lone surrogates replaced
};

}  // namespace

// What one thread of a parallel walk (or the reading thread of a serial one) makes its rows
// into: chunks of at most kChunkRows rows.
class ScriptChunker {
public:
    using Chunk = ScriptChunk;

    ScriptChunker(const TableRowRange& range, const SqlScriptForm& form)
        : range_(range), writer_(form) {}

    void begin(const TableRowRange& share, std::uint64_t /*expected_rows*/) {
        rows_ = 0;
        pending_ = nullptr;
        position_.emplace(share.before_first());  // the walk keeps what it reads
    }

    bool next(ScriptChunk& out) {
        if (pending_) {
            std::rethrow_exception(std::exchange(pending_, nullptr));
        }
        out.clear();
        out.text.reserve(last_size_ + last_size_ / 8);
        std::size_t written = 0;
        while (written < kChunkRows && out.text.size() < TextRows::kChunkBytes) {
            try {
                if (!writer_.write_row(*position_, range_.all_values(), out)) {
                    break;
                }
            } catch (...) {
                if (written == 0) {
                    throw;
                }
                pending_ = std::current_exception();  // the rows before it go out first
                break;
            }
            ++written;
            ++rows_;
        }
        last_size_ = std::max(last_size_, out.text.size());
        return written > 0;
    }

    std::uint64_t rows() const { return rows_; }
    static void release(ScriptChunk& /*chunk*/) {}

private:
    TableRowRange range_;
    ScriptValueWriter writer_;
    std::optional<TableRowRange::iterator> position_;
    std::uint64_t rows_ = 0;
    std::exception_ptr pending_;
    std::size_t last_size_ = 0;
};

SqlScriptRows::SqlScriptRows(TableRowRange range, SqlScriptForm form, unsigned threads)
    : range_(std::move(range)),
      form_(std::move(form)),
      head_size_(code_points(form_.insert_head)),
      threads_(threads) {}

SqlScriptRows::~SqlScriptRows() = default;
SqlScriptRows::SqlScriptRows(SqlScriptRows&&) noexcept = default;
SqlScriptRows& SqlScriptRows::operator=(SqlScriptRows&&) noexcept = default;

bool SqlScriptRows::fetch() {
    if (range_.database_closed()) {
        throw domain::DatabaseClosedException();
    }
    if (!chunk_) {
        chunk_ = std::make_unique<ScriptChunk>();
        // A walk of more than one share starts the threads, before its first row.
        if (threads_ > 1 && range_.page_count() > share_pages(range_, kChunkRows)) {
            parallel_ = std::make_unique<ParallelShareWalk<ScriptChunker>>(
                range_, share_pages(range_, kChunkRows), threads_, [range = range_, form = form_] {
                    return std::make_unique<ScriptChunker>(range, form);
                });
        } else {
            serial_ = std::make_unique<ScriptChunker>(range_, form_);
            serial_->begin(range_, 0);
        }
    }
    row_ = 0;
    offset_ = 0;
    lob_ = 0;
    lob_piece_ = 0;
    if (parallel_) {
        if (!parallel_->next(*chunk_)) {
            return false;
        }
    } else {
        try {
            if (!serial_->next(*chunk_)) {
                return false;
            }
        } catch (const domain::InvalidSdfException& error) {
            std::rethrow_exception(range_.at_row(error, serial_->rows()));
        }
    }
    rows_fetched_ += chunk_->rows.size();
    merge_totals(*chunk_);
    return true;
}

void SqlScriptRows::merge_totals(const ScriptChunk& chunk) {
    for (const auto& [column, count] : chunk.notes) {
        add_note(totals_.notes, column, count);
    }
    totals_.identity_extreme =
        extreme_of(totals_.identity_extreme, chunk.identity_extreme, form_.identity_rising);
}

bool SqlScriptRows::write_row(std::string& out, std::size_t start) {
    const ScriptChunk& chunk = *chunk_;
    if (!in_row_) {
        if (in_statement_ == 0) {
            out += form_.insert_head;
            out += "\n  (";
            statement_size_ = head_size_;
        } else {
            out += ",\n  (";
        }
        in_row_ = true;
        row_size_ = 0;
    }
    while (lob_ < chunk.lobs.size() && chunk.lobs[lob_].row == row_) {
        const DeferredLob& lob = chunk.lobs[lob_];
        out.append(chunk.text, offset_, lob.offset - offset_);
        offset_ = lob.offset;
        const std::shared_ptr<const domain::ILazyLobSource> source = lob.value.source();
        const std::uint64_t pieces = source ? source->chunk_count() : 0;
        while (lob_piece_ < pieces) {
            if (out.size() - start >= kPieceBytes) {
                return false;  // the rest of the value goes into the next piece
            }
            const domain::ByteVector bytes = source->read_chunk(lob_piece_);
            ++lob_piece_;
            domain::append_hex(bytes, out);
            row_size_ += std::uint64_t{2} * bytes.size();
        }
        ++lob_;
        lob_piece_ = 0;
    }
    const ScriptRowMark& mark = chunk.rows[row_];
    out.append(chunk.text, offset_, mark.end - offset_);
    offset_ = mark.end;
    out += ')';
    in_row_ = false;
    ++row_;
    ++in_statement_;
    statement_size_ += mark.size + row_size_;
    if (in_statement_ >= kMaxRowsPerStatement || statement_size_ >= kStatementSize) {
        out += ";\n";
        in_statement_ = 0;
    }
    return true;
}

bool SqlScriptRows::next_piece(std::string& out, std::uint64_t& rows) {
    rows = 0;
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    if (finished_) {
        return false;
    }
    const std::size_t start = out.size();
    try {
        while (out.size() - start < kPieceBytes) {
            if (!chunk_ || row_ >= chunk_->rows.size()) {
                if (!fetch()) {
                    if (in_statement_ > 0) {
                        out += ";\n";
                        in_statement_ = 0;
                    }
                    finished_ = true;
                    break;
                }
                continue;
            }
            if (!write_row(out, start)) {
                break;
            }
            ++rows;
        }
    } catch (const domain::InvalidSdfException& error) {
        // A long value read here: the row it belongs to is named; the walk names its own.
        failure_ = in_row_ ? range_.at_row(error, totals_.rows + rows) : std::current_exception();
    } catch (...) {
        failure_ = std::current_exception();
    }
    totals_.rows += rows;
    if (failure_) {
        parallel_.reset();
        if (out.size() == start) {
            std::rethrow_exception(failure_);
        }
        return true;  // the error comes with the next call, after this text
    }
    return out.size() > start || rows > 0;
}

}  // namespace sdf::application
