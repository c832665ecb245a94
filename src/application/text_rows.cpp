/*
 * Writes a table's rows as CSV records or as one JSON object per line, a chunk at a time.
 * next_chunk either walks the rows itself or, given several threads and a table larger than one
 * share of pages, takes chunks from a parallel walk whose TextChunkers each own a TextRows. Both
 * ways meet in write_rows, where the record decoder hands every value to a TextValueSink, which
 * calls back into the TextRows to append separator and text. A row that fails is cut from the
 * output; rows already written go out first and the failure is raised on the following call. The
 * serial or parallel choice has to be made before the first row is handed out.
 */
#include "application/text_rows.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "application/parallel_share_walk.h"
#include "domain/errors.h"
#include "domain/value_text.h"

namespace sdf::application {

using domain::datetime_text;
using domain::decimal_text;
using domain::guid_text;
using domain::has_lone_surrogate;

namespace {

// Python's repr() of a float writes it in positional notation while the decimal point falls
// within (-4, 16] places of the first digit, else with an exponent.
constexpr int kLowestPositional = -4;
// The lower bound is exclusive and this one inclusive: 0.0001 has point -3 and stays positional,
// while 0.00001 has point -4 and becomes "1e-05"; 1e15 has point 16 and stays positional, while
// 1e16 has point 17 and becomes "1e+16".
constexpr int kHighestPositional = 16;
constexpr int kFloat32Digits = 9;  // enough for any float32 to read back
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes significant `digits` (no leading zeros) whose first digit stands at 10^(point - 1), as
// Python's repr() does.
std::string python_float_text(bool negative, std::string_view digits, int point) {
    std::string text = negative ? "-" : "";
    const int count = static_cast<int>(digits.size());
    if (point > kLowestPositional && point <= kHighestPositional) {
        // The point stands before all the digits: "15" with point -1 gives "0.015".
        if (point <= 0) {
            text += "0.";
            text.append(static_cast<std::size_t>(-point), '0');
            text += digits;
        } else if (point < count) {
            // The point falls among the digits: "125" with point 2 gives "12.5".
            text.append(digits.substr(0, static_cast<std::size_t>(point)));
            text += '.';
            text.append(digits.substr(static_cast<std::size_t>(point)));
        } else {
            // The digits end at or before the point, so zeros fill the gap: "12" with point 4
            // gives "1200.0". The closing ".0" marks the number as a float, as repr() does.
            text += digits;
            text.append(static_cast<std::size_t>(point - count), '0');
            text += ".0";
        }
        return text;
    }
    // Exponent form puts one digit before the point, and a lone digit gets no point at all: "15"
    // with point 17 gives "1.5e+16", "1" gives "1e+16".
    text += digits[0];
    if (count > 1) {
        text += '.';
        text.append(digits.substr(1));
    }
    const int exponent = point - 1;
    std::array<char, 16> buffer{};
    // The sign is written apart from the magnitude so that %02d pads the digits alone: exponent -5
    // gives "e-05", and 100 gives "e+100".
    std::snprintf(buffer.data(), buffer.size(), "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    text += buffer.data();
    return text;
}

// The digits and decimal point of scientific text "d.ddde±x" (a sign already taken off).
std::string from_scientific(bool negative, std::string_view scientific) {
    // Both callers pass finite numbers in scientific form, so an 'e' is present; "nan" or "inf"
    // must not reach this point.
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    // Trailing zeros carry no value once the exponent is known. One digit is always left, so zero
    // arrives below as "0".
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    std::string_view exponent_text = scientific.substr(e + 1);
    if (!exponent_text.empty() && exponent_text[0] == '+') {
        exponent_text.remove_prefix(1);  // from_chars takes a minus sign only
    }
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (digits == "0") {
        return negative ? "-0.0" : "0.0";
    }
    // The first digit stands at 10^exponent, which python_float_text counts as 10^(point - 1),
    // hence the added one: "1.5e+01" becomes digits "15" and point 2, written "15.0".
    return python_float_text(negative, digits, exponent + 1);
}

// The sign of a NaN is dropped. Only CSV values can show these words, since write_json_value
// writes null for a number that is not finite.
std::string non_finite_text(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    return value < 0 ? "-inf" : "inf";
}

void append_u_escape(std::uint32_t unit, std::string& out) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += domain::kLowerHexDigits[(unit >> shift) & 0xF];
    }
}

// A JSON string as Python's json.dumps writes it: as it is (ensure_ascii=False), or, when it
// holds a lone surrogate, in ASCII with every other character escaped (ensure_ascii=True).
void append_json_string(std::string_view utf8, std::string& out) {
    // Decided once for the whole string: a single lone surrogate anywhere switches every character
    // of it to the ASCII form.
    const bool ascii = has_lone_surrogate(utf8);
    out += '"';
    for (std::size_t i = 0; i < utf8.size();) {
        if (!ascii) {
            // A run that needs no escape goes whole (every byte from 0x20 up but '"' and '\').
            std::size_t run_end = i;
            // Bytes of multi-byte characters are all 0x80 or more, so they pass this test and are
            // copied whole without being decoded.
            while (run_end < utf8.size()) {
                const auto next = static_cast<unsigned char>(utf8[run_end]);
                if (next < 0x20 || next == '"' || next == '\\') {
                    break;
                }
                ++run_end;
            }
            if (run_end != i) {
                out.append(utf8.substr(i, run_end - i));
                i = run_end;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(utf8[i]);
        // Each `continue` in the switch goes on with the outer loop, so the index has to move past
        // the byte before the switch is entered.
        if (byte < 0x80) {
            ++i;
            switch (byte) {
                case '"':
                    out += "\\\"";
                    continue;
                case '\\':
                    out += "\\\\";
                    continue;
                case '\n':
                    out += "\\n";
                    continue;
                case '\r':
                    out += "\\r";
                    continue;
                case '\t':
                    out += "\\t";
                    continue;
                case '\b':
                    out += "\\b";
                    continue;
                case '\f':
                    out += "\\f";
                    continue;
                default:
                    break;
            }
            // DEL (0x7F) is escaped only in the ASCII form; json.dumps leaves it as it is when
            // ensure_ascii is False.
            if (byte < 0x20 || (ascii && byte == 0x7F)) {
                append_u_escape(byte, out);
            } else {
                out += static_cast<char>(byte);
            }
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        if (!ascii) {
            out.append(utf8.substr(i, length));
            i += length;
            continue;
        }
        // Keeps the payload bits of the lead byte: three for a four-byte character, four for three
        // bytes, five for two.
        std::uint32_t code = byte & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC. A lone
        // surrogate's pattern decodes the same way, ED A0 80 to 0xD800. The second condition keeps
        // a sequence cut short from being read past the end.
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        i += length;
        // Characters above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            append_u_escape(0xD800 + (code >> 10), out);
            append_u_escape(0xDC00 + (code & 0x3FF), out);
        } else {
            append_u_escape(code, out);
        }
    }
    out += '"';
}

// A CSV field: between double quotes, each double quote doubled.
void append_csv_quoted(std::string_view text, std::string& out) {
    domain::append_doubling_quotes(text, '"', out);
}

// Looks at the first byte only, for the characters at which spreadsheet programs may take a cell
// for a formula. A text such as "-5" matches too, so numeric values are written without asking
// this.
bool starts_formula(std::string_view text) {
    return !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                             text[0] == '\t' || text[0] == '\r');
}

std::string bytes_text(const domain::ByteVector& bytes, bool hex) {
    std::string text;
    if (hex) {
        domain::append_hex(bytes, text);
        return text;
    }
    // The exact length of padded base64: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += kBase64[(group >> 18) & 63];
        text += kBase64[(group >> 12) & 63];
        text += kBase64[(group >> 6) & 63];
        text += kBase64[group & 63];
    }
    // One or two bytes remain. They sit at the top of the group with zeros below, so one byte
    // gives two characters and "==", two bytes give three characters and "=".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        text += kBase64[(group >> 18) & 63];
        text += kBase64[(group >> 12) & 63];
        text += two ? kBase64[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

}  // namespace

// Without a precision argument, to_chars gives the shortest digits that read back to the same
// double, so 0.1 passes through "1e-01" and comes out as "0.1". The sign is taken by signbit
// because -0.0 does not compare below zero.
std::string float64_text(double value) {
    if (!std::isfinite(value)) {
        return non_finite_text(value);
    }
    std::array<char, 64> buffer{};
    const double magnitude = std::fabs(value);
    const auto done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                    std::chars_format::scientific);
    return from_scientific(std::signbit(value),
                           std::string_view(buffer.data(), done.ptr - buffer.data()));
}

// Gives a float32 its own short text: 0.1f comes out as "0.1", where float64_text of the widened
// value would spell out the digits of the nearest double, 0.10000000149011612.
std::string float32_text(float value) {
    if (!std::isfinite(value)) {
        return non_finite_text(value);
    }
    // The fewest correctly rounded significant digits whose double, rounded to a float32, is
    // the value again (as the package's formats.float32_text finds them).
    std::array<char, 64> buffer{};
    const double magnitude = std::fabs(static_cast<double>(value));
    // Tries one digit more each time and stops at the first text that reads back. If none does
    // sooner, the buffer is left holding the nine-digit text, which is enough.
    for (int digits = 1; digits <= kFloat32Digits; ++digits) {
        // %e prints one digit before the point, so the precision is one less than the digits
        // wanted.
        std::snprintf(buffer.data(), buffer.size(), "%.*e", digits - 1, magnitude);
        if (static_cast<float>(std::strtod(buffer.data(), nullptr)) == std::fabs(value)) {
            break;
        }
    }
    return from_scientific(std::signbit(value), buffer.data());
}

namespace {

// Writes each value of a row as the record decoder hands it over, in column order.
class TextValueSink final : public parsing::IRecordValueSink {
public:
    // Keeps references only, so the writer and the output string must outlive the sink; write_rows
    // makes one for the length of a call.
    TextValueSink(TextRows& rows, std::string& out) : rows_(rows), out_(out) {}

    void null(std::size_t column) override { put(column, domain::SqlValue{}); }
    void signed_integer(std::size_t column, std::int64_t value) override { put(column, value); }
    void unsigned_integer(std::size_t column, std::uint64_t value) override { put(column, value); }
    // Widening is exact, but the resulting SqlValue no longer tells a float32 from a float64. The
    // form's real_columns tell write_value which columns to narrow again.
    void real(std::size_t column, float value) override { put(column, static_cast<double>(value)); }
    void double_float(std::size_t column, double value) override { put(column, value); }
    void bit(std::size_t column, bool value) override { put(column, value); }
    void money(std::size_t column, domain::SqlMoney value) override { put(column, value); }
    void datetime(std::size_t column, domain::SqlDateTime value) override { put(column, value); }
    void numeric(std::size_t column, const domain::SqlDecimal& value) override {
        put(column, value);
    }
    void guid(std::size_t column, const domain::SqlGuid& value) override { put(column, value); }
    // Goes around SqlValue: the stored bytes are converted in the writer's scratch text, with no
    // string made for each value.
    void text(std::size_t column, domain::ByteSpan stored, bool one_byte_text) override {
        rows_.write_stored_text(column, stored, one_byte_text, out_);
    }
    // The span only views the record's bytes, while SqlValue holds a vector, so the bytes are
    // copied.
    void binary(std::size_t column, domain::ByteSpan bytes) override {
        put(column, domain::ByteVector(bytes.begin(), bytes.end()));
    }
    void long_value(std::size_t column, domain::LazyLob value) override {
        put(column, std::move(value));
    }

private:
    template <typename T>
    void put(std::size_t column, T&& value) {
        rows_.write_value(column, domain::SqlValue(std::forward<T>(value)), out_);
    }

    TextRows& rows_;
    std::string& out_;
};

}  // namespace

// What one thread of a parallel text walk makes its shares' rows into: chunks of at most
// `chunk_rows` rows, each written by the thread's own TextRows (the form, and its scratch text).
struct TextChunk {
    std::string text;
    std::size_t rows = 0;
};

// begin has to come before next, which reads through the position that begin sets. The writer
// lends only its form, scratch text and write_rows; its own position in the table is never moved
// here.
class TextChunker {
public:
    using Chunk = TextChunk;

    TextChunker(const TableRowRange& range, const TextForm& form, std::size_t chunk_rows)
        : writer_(range, form), chunk_rows_(chunk_rows) {}

    // Starts a share afresh, dropping any pending failure. last_size_ is kept, as the size of
    // earlier chunks is still a fair guess for the new share.
    void begin(const TableRowRange& share, std::uint64_t /*expected_rows*/) {
        rows_ = 0;
        pending_ = nullptr;
        position_.emplace(share.before_first());  // the walk keeps what it reads
    }

    // Returns false only when no row was written and nothing failed, which is the end of the
    // share. A chunk shorter than chunk_rows_ is not the end, because write_rows also stops at a
    // size in bytes.
    bool next(TextChunk& out) {
        if (pending_) {
            // Cleared as it is raised, so a held failure is raised once.
            std::rethrow_exception(std::exchange(pending_, nullptr));
        }
        // Room for about as much text as the chunk before held: no doubling copies.
        out.text.reserve(last_size_ + last_size_ / 8);
        std::exception_ptr failure;
        out.rows = writer_.write_rows(*position_, out.text, chunk_rows_, failure);
        rows_ += out.rows;
        // Keeps the largest size met, so a short last chunk does not shrink the next reservation.
        // With 800 bytes as the largest, 900 are reserved.
        last_size_ = std::max(last_size_, out.text.size());
        if (failure) {
            // With no rows to hand out first, there is no reason to wait for another call.
            if (out.rows == 0) {
                std::rethrow_exception(failure);
            }
            pending_ = failure;  // the rows before the damaged one go out first
        }
        return out.rows > 0;
    }

    std::uint64_t rows() const { return rows_; }
    static void release(TextChunk& /*chunk*/) {}

private:
    TextRows writer_;
    std::size_t chunk_rows_;
    std::optional<TableRowRange::iterator> position_;
    std::uint64_t rows_ = 0;
    std::exception_ptr pending_;
    std::size_t last_size_ = 0;
};

// The position is made from the member, since the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so range_ has to be declared before
// position_.
TextRows::TextRows(TableRowRange range, TextForm form, unsigned threads)
    : range_(std::move(range)),
      position_(range_.before_first()),
      form_(std::move(form)),
      threads_(threads) {}

// The destructor and moves are defined here, where TextChunker is a complete type, because
// destroying or replacing the parallel walk needs its full definition.
TextRows::~TextRows() = default;
TextRows::TextRows(TextRows&&) noexcept = default;
TextRows& TextRows::operator=(TextRows&&) noexcept = default;

// Appends up to `rows` rows to `out` and returns how many; 0 means the end of the table. After a
// failure every further call raises that failure again.
std::size_t TextRows::next_chunk(std::string& out, std::size_t rows) {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    // Asking for zero rows would write nothing, and the caller would take the 0 returned for the
    // end.
    rows = std::max<std::size_t>(rows, 1);
    // Once a serial row has gone out the threads may no longer start: their walk covers the table
    // from its first page and would repeat that row.
    if (threads_ > 1 && !parallel_ && row_index_ == 0) {
        // A walk of more than one share starts the threads, before its first row.
        if (const std::uint64_t pages = share_pages(range_, rows); range_.page_count() > pages) {
            if (range_.database_closed()) {
                throw domain::DatabaseClosedException();
            }
            // Each chunker gets its own copies of range and form, as scratch text and position
            // cannot be shared between threads. The chunk size is fixed here too: `rows` of later
            // calls has no effect on a parallel walk.
            parallel_ = std::make_unique<ParallelShareWalk<TextChunker>>(
                range_, pages, threads_, [range = range_, form = form_, rows] {
                    return std::make_unique<TextChunker>(range, form, rows);
                });
        }
    }
    if (parallel_) {
        return next_parallel_chunk(out);
    }
    std::exception_ptr failure;
    const std::size_t written = write_rows(position_, out, rows, failure);
    // Added before the failure is given its place, so row_index_ is the number of the failing row:
    // after rows 0 to 2 it is 3.
    row_index_ += written;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const domain::InvalidSdfException& error) {
            failure_ = range_.at_row(error, row_index_);
        } catch (...) {
            failure_ = failure;
        }
        // If some rows were written they are returned now, and the check at the top raises the
        // failure on the next call.
        if (written == 0) {
            std::rethrow_exception(failure_);
        }
    }
    return written;
}

std::size_t TextRows::next_parallel_chunk(std::string& out) {
    try {
        // Chunks written ahead are not handed out once the database is closed.
        if (range_.database_closed()) {
            throw domain::DatabaseClosedException();
        }
        TextChunk chunk;
        if (!parallel_->next(chunk)) {
            return 0;
        }
        // An empty `out` takes over the chunk's buffer without copying; text already there is kept
        // and added to.
        if (out.empty()) {
            out.swap(chunk.text);
        } else {
            out += chunk.text;
        }
        row_index_ += chunk.rows;
        return chunk.rows;
    } catch (...) {
        // The failure is stored before the walk is dropped. Without it, a next call with no rows
        // yet counted would find no parallel walk and start another.
        failure_ = std::current_exception();
        parallel_.reset();
        throw;
    }
}

// Appends whole rows from `position` on. A failure is handed back through `failure` and not
// thrown, so that the caller still learns how many rows before it are good.
std::size_t TextRows::write_rows(TableRowRange::iterator& position, std::string& out,
                                 std::size_t rows, std::exception_ptr& failure) {
    std::size_t written = 0;
    const bool csv = form_.kind == TextForm::Kind::kCsv;
    const std::span<const std::size_t> values =
        form_.columns.empty() ? range_.all_values() : std::span<const std::size_t>(form_.columns);
    TextValueSink sink(*this, out);
    const std::size_t start = out.size();
    // The size is checked between rows and counted from where this call began, so text already in
    // `out` does not count and a chunk may pass kChunkBytes by part of its last row.
    while (written < rows && out.size() - start < kChunkBytes) {
        const std::size_t row_start = out.size();
        try {
            if (!position.next_record()) {
                break;
            }
            if (!csv) {
                out += '{';
            }
            position.decode_record_into(values, sink);
            out += csv ? "\r\n" : "}\n";
        } catch (...) {
            // Cuts off what the failed row had already written, including its opening brace, so
            // `out` ends after the last whole row.
            out.resize(row_start);
            failure = std::current_exception();
            break;
        }
        ++written;
    }
    return written;
}

// The first value of a row must come as column 0, as any other number puts a separator before it.
void TextRows::write_separator(std::size_t column, std::string& out) const {
    if (form_.kind == TextForm::Kind::kCsv) {
        if (column > 0) {
            out += form_.delimiter;
        }
        return;
    }
    if (column > 0) {
        out += ", ";
    }
    // No quotes or colon are added here, so each key has to hold them already, written as it
    // should stand before the value. at() throws if a column has no key.
    out += form_.keys.at(column);
}

void TextRows::write_value(std::size_t column, const domain::SqlValue& value,
                           std::string& out) const {
    write_separator(column, out);
    // real_columns may be shorter than the row; columns past its end count as not real.
    const bool real = column < form_.real_columns.size() && form_.real_columns[column];
    if (form_.kind == TextForm::Kind::kCsv) {
        write_csv_value(value, real, out);
    } else {
        write_json_value(value, real, out);
    }
}

void TextRows::write_stored_text(std::size_t column, domain::ByteSpan stored, bool one_byte_text,
                                 std::string& out) {
    write_separator(column, out);
    // A lone surrogate is kept (as its three-byte pattern), as the text of a decoded row keeps it.
    text_.resize(domain::stored_text_utf8_bound(stored, one_byte_text));
    // The buffer is first sized to the upper bound, then cut to the length really written. text_
    // is reused from value to value, which makes this method non-const and unfit for two threads
    // on one writer.
    text_.resize(domain::stored_text_to_utf8(stored, one_byte_text, false, text_.data()));
    if (form_.kind == TextForm::Kind::kCsv) {
        write_csv_text(text_, out);
    } else {
        append_json_string(text_, out);
    }
}

// With escape_formulas set, an apostrophe goes in front: =1+1 is written as "'=1+1". The guard
// becomes part of the field's content.
void TextRows::write_csv_text(std::string_view utf8, std::string& out) const {
    if (form_.escape_formulas && starts_formula(utf8)) {
        std::string guarded(1, '\'');
        guarded.append(utf8);
        append_csv_quoted(guarded, out);
        return;
    }
    append_csv_quoted(utf8, out);
}

// Encoded bytes can look like a formula as well: the single byte 0xF8 is "+A==" in base64 and is
// guarded as "'+A==".
void TextRows::write_bytes(const domain::ByteVector& bytes, bool guard, std::string& out) const {
    const std::string text = bytes_text(bytes, form_.hex_bytes);
    if (guard && form_.escape_formulas && starts_formula(text)) {
        std::string guarded(1, '\'');
        guarded.append(text);
        append_csv_quoted(guarded, out);
    } else {
        out += '"';
        out += text;  // base64 and hex hold no quote
        out += '"';
    }
}

void TextRows::write_csv_value(const domain::SqlValue& value, bool real, std::string& out) const {
    auto text = [&](std::string_view utf8) { write_csv_text(utf8, out); };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                // Written without quotes, unlike text, so a null_text of NULL differs from a
                // stored text NULL, which is quoted.
                out += form_.null_text;
            } else if constexpr (std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t>) {
                out += '"';
                out += std::to_string(v);
                out += '"';
            } else if constexpr (std::is_same_v<T, double>) {
                append_csv_quoted(real ? float32_text(static_cast<float>(v)) : float64_text(v),
                                  out);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "\"true\"" : "\"false\"";
            } else if constexpr (std::is_same_v<T, std::string>) {
                text(v);
            } else if constexpr (std::is_same_v<T, domain::ByteVector>) {
                write_bytes(v, true, out);
            } else if constexpr (std::is_same_v<T, domain::SqlDateTime>) {
                append_csv_quoted(datetime_text(v), out);
            } else if constexpr (std::is_same_v<T, domain::SqlDecimal>) {
                append_csv_quoted(decimal_text(v), out);
            } else if constexpr (std::is_same_v<T, domain::SqlGuid>) {
                append_csv_quoted(guid_text(v), out);
            } else if constexpr (std::is_same_v<T, domain::SqlMoney>) {
                append_csv_quoted(v.decimal_text(), out);
            } else if constexpr (std::is_same_v<T, domain::LazyLob>) {
                // The long value is read only now, while the row is being written, so a failing
                // read counts as a failure of this row and write_rows cuts the row off.
                if (v.is_text()) {
                    text(v.read_text());
                } else {
                    write_bytes(v.read_all(), true, out);
                }
            }
        },
        value);
}

void TextRows::write_json_value(const domain::SqlValue& value, bool real, std::string& out) const {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t>) {
                out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no notation for NaN or the infinities, so they become null and cannot
                // be told from a stored null.
                if (!std::isfinite(v)) {
                    out += "null";
                } else {
                    out += real ? float32_text(static_cast<float>(v)) : float64_text(v);
                }
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_json_string(v, out);
            } else if constexpr (std::is_same_v<T, domain::ByteVector>) {
                out += '"';
                // Needs no escaping: neither base64 nor hex contains a quote or a backslash.
                out += bytes_text(v, form_.hex_bytes);
                out += '"';
            } else if constexpr (std::is_same_v<T, domain::SqlDateTime>) {
                append_json_string(datetime_text(v), out);
            } else if constexpr (std::is_same_v<T, domain::SqlDecimal>) {
                // Written as a string so that every digit survives a reader that parses JSON
                // numbers as doubles; the same holds for money below.
                append_json_string(decimal_text(v), out);
            } else if constexpr (std::is_same_v<T, domain::SqlGuid>) {
                append_json_string(guid_text(v), out);
            } else if constexpr (std::is_same_v<T, domain::SqlMoney>) {
                append_json_string(v.decimal_text(), out);
            } else if constexpr (std::is_same_v<T, domain::LazyLob>) {
                if (v.is_text()) {
                    append_json_string(v.read_text(), out);
                } else {
                    out += '"';
                    out += bytes_text(v.read_all(), form_.hex_bytes);
                    out += '"';
                }
            }
        },
        value);
}

}  // namespace sdf::application
