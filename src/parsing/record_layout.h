#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/bytes.h"
#include "domain/coding.h"
#include "domain/column_types.h"

namespace sdf::parsing {

// layout: docs/FORMAT.md, section "The record format"
//
// The stored form of a record: a user row, or a catalog record (the catalog is a table like any
// other, with its own column list). All integers are little-endian. N columns, B of them bit
// columns, V of them variable-length; every other column is fixed-width.
//
//   offset 0          4 bytes      record header: u32, the number of columns the row was
//                                  written with (a salvage read checks it against the catalog)
//   offset 4          NB bytes     null bitmap, NB = ceil(N / 8): bit o%8 of byte o/8 is set
//                                  when the column with ordinal o is null
//   offset 4+NB       BB bytes     bit values, BB = ceil(B / 8): bit k%8 of byte k/8 is the k-th
//                                  bit column's value, counted in column order
//   offset X=4+NB+BB  sum(widths)  fixed part: every fixed-width column in column order at its
//                                  width, present whether the column is null or not
//   offset F          2*V bytes    offset array, one u16 per variable-length column:
//                                  bits 0-14 its start within the variable data,
//                                  bit 15 its one-byte-text flag (text stored one byte per
//                                  character instead of UTF-16LE)
//   offset F+2V       to the end   variable data: column i is [start i, start i+1), the last
//                                  column [start V-1, end of record)
namespace record_format {
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kNullBitmapOffset = kHeaderSize;
inline constexpr std::size_t kOffsetEntrySize = 2;
inline constexpr std::uint16_t kOffsetStartMask = 0x7FFF;
inline constexpr std::uint16_t kOneByteTextFlag = 0x8000;

// The number of columns the record says it was written with; nothing for a record shorter
// than its header.
inline std::optional<std::uint32_t> stored_column_count(domain::ByteSpan record) {
    if (record.size() < kHeaderSize) {
        return std::nullopt;
    }
    return domain::read_u32(record, 0);
}
}  // namespace record_format

// What the layout needs to know of one column.
struct RecordColumn {
    domain::StorageClass storage = domain::StorageClass::kFixed;
    std::size_t width = 0;  // fixed columns only
    std::uint16_t ordinal = 0;
};

// Where every column of a record lies, worked out once from the column list. The accessors that
// take a record read it; each states what the caller must have checked.
class RecordLayout {
public:
    struct Place {
        domain::StorageClass storage = domain::StorageClass::kFixed;
        // Fixed: the record offset. Bit: the index among the bit columns. Variable: the index
        // among the variable columns (its entry in the offset array).
        std::size_t position = 0;
        std::size_t width = 0;  // fixed columns only
        std::uint16_t ordinal = 0;
    };

    RecordLayout() = default;
    explicit RecordLayout(std::span<const RecordColumn> columns);

    std::size_t column_count() const { return places_.size(); }
    const Place& place(std::size_t column) const { return places_[column]; }

    std::size_t null_bitmap_size() const { return null_bitmap_size_; }
    std::size_t bit_values_offset() const { return bit_values_offset_; }
    std::size_t fixed_offset() const { return fixed_offset_; }
    std::size_t offset_array_offset() const { return offset_array_offset_; }
    std::size_t variable_count() const { return variable_count_; }
    std::size_t variable_data_offset() const { return variable_data_offset_; }

    // Whether the record holds the whole null bitmap, the whole bit values, and the whole offset
    // array.
    bool has_null_bitmap(domain::ByteSpan record) const {
        return bit_values_offset_ <= record.size();
    }
    bool has_bit_values(domain::ByteSpan record) const { return fixed_offset_ <= record.size(); }
    bool has_offset_array(domain::ByteSpan record) const {
        return variable_data_offset_ <= record.size();
    }

    // Where the null bit of a column lies: the record offset of its byte and its mask within
    // it. An ordinal beyond the bitmap has mask 0: never null.
    struct NullBit {
        std::size_t offset = record_format::kNullBitmapOffset;
        std::uint8_t mask = 0;
    };
    NullBit null_bit_of(std::uint16_t ordinal) const {
        const std::size_t byte = ordinal / 8u;
        if (byte >= null_bitmap_size_) {
            return {};
        }
        return {.offset = record_format::kNullBitmapOffset + byte,
                .mask = static_cast<std::uint8_t>(1u << (ordinal % 8u))};
    }
    // Whether `bit` is set. Needs has_null_bitmap.
    static bool is_null(domain::ByteSpan record, NullBit bit) {
        return bit.mask != 0 && (record[bit.offset] & bit.mask) != 0;
    }
    // The null bit of `ordinal`; false for an ordinal beyond the bitmap. Needs has_null_bitmap.
    bool null_bit(domain::ByteSpan record, std::uint16_t ordinal) const {
        return is_null(record, null_bit_of(ordinal));
    }
    // The value of the bit column at `position` (its Place::position). Needs has_bit_values.
    bool bit_value(domain::ByteSpan record, std::size_t position) const {
        return ((record[bit_values_offset_ + position / 8] >> (position % 8)) & 1u) != 0;
    }
    // Offset array entry `k`, whole. Needs has_offset_array.
    std::uint16_t offset_entry(domain::ByteSpan record, std::size_t k) const {
        return domain::read_u16(record, offset_array_offset_ + record_format::kOffsetEntrySize * k);
    }
    // Where variable column `k` starts within the variable data. Needs has_offset_array.
    std::size_t variable_start(domain::ByteSpan record, std::size_t k) const {
        return offset_entry(record, k) & record_format::kOffsetStartMask;
    }
    // Where variable column `k` ends within the variable data: the next column's start, or the
    // end of the record for the last one. Needs has_offset_array.
    std::size_t variable_end(domain::ByteSpan record, std::size_t k) const {
        return k + 1 < variable_count_ ? variable_start(record, k + 1)
                                       : record.size() - variable_data_offset_;
    }
    bool one_byte_text(domain::ByteSpan record, std::size_t k) const {
        return (offset_entry(record, k) & record_format::kOneByteTextFlag) != 0;
    }

private:
    std::vector<Place> places_;
    std::size_t null_bitmap_size_ = 0;
    std::size_t bit_values_offset_ = record_format::kNullBitmapOffset;
    std::size_t fixed_offset_ = record_format::kNullBitmapOffset;
    std::size_t offset_array_offset_ = record_format::kNullBitmapOffset;
    std::size_t variable_count_ = 0;
    std::size_t variable_data_offset_ = record_format::kNullBitmapOffset;
};

}  // namespace sdf::parsing
