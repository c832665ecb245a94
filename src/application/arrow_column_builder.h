#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/arrow_c_abi.h"
#include "application/arrow_export.h"
#include "domain/bytes.h"
#include "domain/row_values.h"
#include "parsing/table_definition.h"

namespace sdf::application {

// How a column's values lie in Arrow's buffers.
enum class ArrowLayout {
    FixedWidth,  // validity, values of `value_width` bytes
    Boolean,     // validity, one bit per value
    Variable32,  // validity, int32 offsets, data (string, binary)
    Variable64,  // validity, int64 offsets, data (large_string, large_binary)
};

// The Arrow type of a table column, taken from its declared type alone, so that a table without
// rows has the same schema as one with:
//
//   tinyint uint8 "C"      smallint int16 "s"     int int32 "i"        bigint int64 "l"
//   bit bool "b"           real float32 "f"       float float64 "g"
//   money decimal128(19,4) "d:19,4"               numeric(p,s) decimal128(p,s) "d:p,s"
//   datetime timestamp[ms] without zone "tsm:"    uniqueidentifier fixed_size_binary(16) "w:16"
//   nchar, nvarchar string "u"                    ntext large_string "U"
//   binary, varbinary, rowversion, unknown types binary "z"               image large_binary "Z"
//
// A numeric column whose declared precision is outside 1..38 (a damaged catalog) becomes
// decimal128(38, s) with s at most 38.
struct ArrowColumnType {
    const char* format = "";  // static text, never freed
    ArrowLayout layout = ArrowLayout::FixedWidth;
    std::size_t value_width = 0;  // FixedWidth only
    std::uint8_t precision = 0;   // decimal only
    std::uint8_t scale = 0;       // decimal only
    bool is_uuid = false;         // carries the arrow.uuid extension type
    bool is_text = false;         // string or large_string: values are valid UTF-8
};

ArrowColumnType arrow_column_type(const parsing::ColumnDefinition& column);

// One of a column's Arrow buffers while a batch fills: bytes appended at its end. Room is made
// ahead of the appends (and never zeroed), so that an append is a bounds check and a copy
// instead of a vector resize (which zero-fills and may reallocate) per value.
class ColumnBuffer {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // `count` more bytes at the end, counted as written; the caller writes them.
    std::uint8_t* extend(std::size_t count) {
        if (bytes_.size() - size_ < count) {
            grow(count);
        }
        std::uint8_t* const end = bytes_.data() + size_;
        size_ += count;
        return end;
    }
    void append(const void* bytes, std::size_t count) {
        if (count != 0) {  // an empty value may come with a null pointer
            std::memcpy(extend(count), bytes, count);
        }
    }
    void push_back(std::uint8_t byte) { *extend(1) = byte; }
    std::uint8_t& back() { return bytes_[size_ - 1]; }
    // Gives back the end of what was extended: a value written within a bound it did not fill.
    void truncate(std::size_t size) { size_ = size; }
    // Capacity for `total` bytes in all. A buffer that holds nothing yet takes it from `arena`
    // when one is given.
    void reserve(std::size_t total, const std::shared_ptr<BatchArena>& arena = nullptr);
    // Hands the written bytes over and starts empty.
    ArrowBufferBytes take() {
        bytes_.resize(size_);
        size_ = 0;
        ArrowBufferBytes taken = std::move(bytes_);
        bytes_ = {};
        return taken;
    }

private:
    void grow(std::size_t count);

    // bytes_.size() is the room (never zeroed: see ArrowBufferBytes); size_ of it is written.
    ArrowBufferBytes bytes_;
    std::size_t size_ = 0;
};

// Collects the values of one column for a batch, in Arrow's buffers, and hands them over as an
// ArrowArray that owns them.
//
// Text with a lone UTF-16 surrogate (which a string column cannot hold) gets U+FFFD in its
// place. A numeric value is rescaled to its column's declared scale; one that cannot be written
// exactly there, or has more digits than the declared precision, raises InvalidSdfException.
//
// The builder refers to `column`, which must outlive it: a table's columns live as long as the
// catalog that holds them, and every walk keeps its database, and so the catalog, alive.
class ArrowColumnBuilder {
public:
    explicit ArrowColumnBuilder(const parsing::ColumnDefinition& column);

    // One value of the stored type the method names; each fits the column types it comes from
    // (arrow_column_type): signed for smallint, int, bigint; unsigned for tinyint; text for
    // nchar and nvarchar (stored bytes); long_value for ntext, image and unknown variable types.
    void append_null();
    void append_signed(std::int64_t value);
    void append_unsigned(std::uint64_t value);
    void append_real(float value);
    void append_double(double value);
    void append_bit(bool value);
    void append_money(domain::SqlMoney value);
    void append_numeric(const domain::SqlDecimal& value);
    void append_datetime(domain::SqlDateTime value);
    void append_guid(const domain::SqlGuid& value);
    void append_text(domain::ByteSpan stored, bool one_byte_text);
    void append_binary(domain::ByteSpan bytes);
    // Read whole into the data buffer.
    void append_long_value(const domain::LazyLob& value);
    // A long value read whole, in two steps: the buffer its stored bytes are appended to, then
    // long_value_read, which makes them the
    // column's next value as append_long_value would.
    domain::ByteVector& long_value_buffer();
    void long_value_read(bool is_text, bool one_byte_text);
    std::int64_t length() const { return length_; }
    const ArrowColumnType& type() const { return type_; }
    // Bytes held in the data buffer (variable layouts) or value buffer.
    std::size_t data_size() const {
        return type_.layout == ArrowLayout::Variable32 || type_.layout == ArrowLayout::Variable64
                   ? data_.size()
                   : values_.size();
    }
    // Makes room for `rows` more values without growing the buffers, from `arena` when one is
    // given; the data of variable layouts, whose size is not known ahead, gets room for as many
    // bytes a value as the batches before held on average.
    void reserve(std::size_t rows, const std::shared_ptr<BatchArena>& arena = nullptr);
    // The bytes reserve(rows) makes room for, in all.
    std::size_t reserve_size(std::size_t rows) const {
        const Room room = room_for(rows);
        return room.values + room.data;
    }

    // Moves the collected values into `out` (which takes ownership; its release frees them)
    // and starts the next batch empty.
    void finish(ArrowArray* out);

    // The column as an Arrow field: its name, type, nullability (NOT NULL in the catalog makes
    // it non-nullable) and metadata (the SQL type name and declared size; the extension type
    // name for uniqueidentifier).
    void export_field(ArrowSchema* out) const;

private:
    void append_validity(bool valid);
    void start_validity();
    // A value of `kSize` bytes; the size is known where it is called, so the copy is a move of
    // a register rather than a call.
    template <std::size_t kSize>
    void append_fixed(const void* value);
    void append_boolean(bool value);
    void append_variable(const void* data, std::size_t size);
    // The end of the value just written into the data buffer.
    void append_offset();
    // A batch's offsets begin with 0. It is written with the batch's first value (or by finish
    // for a batch without one), so that a column allocates nothing before it has a value or a
    // size.
    void append_first_offset();
    [[noreturn]] static void throw_offsets_overflow();
    // The capacities reserve makes: of the values (or offsets) buffer, and of the data buffer
    // beyond what it holds (0: left as it is).
    struct Room {
        std::size_t values = 0;
        std::size_t data = 0;
    };
    Room room_for(std::size_t rows) const;
    std::size_t data_room(std::size_t rows) const;

    const parsing::ColumnDefinition* column_;
    ArrowColumnType type_;
    std::int64_t length_ = 0;
    std::int64_t null_count_ = 0;
    ColumnBuffer validity_;
    ColumnBuffer values_;  // fixed-width values, boolean bits, or offsets
    ColumnBuffer data_;    // variable layouts' data
    // The data bytes and values of the batches finished, and the most data bytes one of them
    // held: what reserve expects of the next.
    std::size_t finished_data_ = 0;
    std::int64_t finished_rows_ = 0;
    std::size_t largest_batch_data_ = 0;
    // Where a long value read whole is collected before it becomes the column's next value (a
    // text column's stored bytes are converted then).
    domain::ByteVector long_value_;
};

// The appends every value makes, inline (forced: the compiler otherwise keeps some out of line
// in the decoder's loop): they run once per value of a batch.

[[gnu::always_inline]] inline void ArrowColumnBuilder::append_validity(bool valid) {
    // Most columns of most batches hold no null, and Arrow needs no bitmap for them: it is made
    // at the first null, with every value before it valid.
    if (null_count_ == 0) {
        if (valid) {
            return;
        }
        start_validity();
    }
    if (length_ % 8 == 0) {
        validity_.push_back(0);
    }
    if (valid) {
        validity_.back() |= static_cast<std::uint8_t>(1u << (length_ % 8));
    } else {
        ++null_count_;
    }
}

template <std::size_t kSize>
[[gnu::always_inline]] inline void ArrowColumnBuilder::append_fixed(const void* value) {
    if (kSize != type_.value_width) {
        throw std::logic_error("value of another width than its Arrow column's");
    }
    append_validity(true);
    std::memcpy(values_.extend(kSize), value, kSize);
    ++length_;
}

[[gnu::always_inline]] inline void ArrowColumnBuilder::append_signed(std::int64_t value) {
    switch (type_.value_width) {
        case sizeof(std::int8_t): {
            const auto narrow = static_cast<std::int8_t>(value);
            return append_fixed<sizeof narrow>(&narrow);
        }
        case sizeof(std::int16_t): {
            const auto narrow = static_cast<std::int16_t>(value);
            return append_fixed<sizeof narrow>(&narrow);
        }
        case sizeof(std::int32_t): {
            const auto narrow = static_cast<std::int32_t>(value);
            return append_fixed<sizeof narrow>(&narrow);
        }
        default:
            return append_fixed<sizeof value>(&value);  // a width mismatch is refused there
    }
}

inline void ArrowColumnBuilder::append_unsigned(std::uint64_t value) {
    append_signed(static_cast<std::int64_t>(value));
}

inline void ArrowColumnBuilder::append_real(float value) {
    append_fixed<sizeof value>(&value);
}

inline void ArrowColumnBuilder::append_double(double value) {
    append_fixed<sizeof value>(&value);
}

[[gnu::always_inline]] inline void ArrowColumnBuilder::append_offset() {
    if (values_.empty()) {
        append_first_offset();
    }
    if (type_.layout == ArrowLayout::Variable32) {
        if (data_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw_offsets_overflow();
        }
        const auto end = static_cast<std::int32_t>(data_.size());
        std::memcpy(values_.extend(sizeof end), &end, sizeof end);
    } else {
        const auto end = static_cast<std::int64_t>(data_.size());
        std::memcpy(values_.extend(sizeof end), &end, sizeof end);
    }
}

}  // namespace sdf::application
