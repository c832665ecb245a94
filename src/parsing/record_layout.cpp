/*
 * Works out where the columns of a record lie from the column list alone, before a record is seen.
 * One pass gives each column its position within its own storage class and totals the sizes; the
 * region offsets then follow from those totals, each region starting where the one before it ends.
 */
#include "parsing/record_layout.h"

#include "domain/coding.h"

namespace sdf::parsing {

using domain::StorageClass;

RecordLayout::RecordLayout(std::span<const RecordColumn> columns) {
    std::size_t bit_count = 0;
    std::size_t fixed_size = 0;
    places_.reserve(columns.size());
    for (const RecordColumn& column : columns) {
        Place place{
            .storage = column.storage, .position = 0, .width = 0, .ordinal = column.ordinal};
        switch (column.storage) {
            case StorageClass::kFixed:
                place.position = fixed_size;  // made a record offset below
                place.width = column.width;
                fixed_size += column.width;
                break;
            case StorageClass::kBit:
                place.position = bit_count++;
                break;
            case StorageClass::kVariable:
                place.position = variable_count_++;
                break;
        }
        places_.push_back(place);
    }
    // With 10 columns, 3 of them bit, 2 variable and 5 fixed totalling 20 bytes: the bitmap takes
    // 2 bytes, bit values start at 6, the fixed part at 7, the offset array at 27 and the variable
    // data at 31.
    null_bitmap_size_ = (columns.size() + 7) / 8;
    bit_values_offset_ = record_format::kNullBitmapOffset + null_bitmap_size_;
    fixed_offset_ = bit_values_offset_ + (bit_count + 7) / 8;
    offset_array_offset_ = fixed_offset_ + fixed_size;
    variable_data_offset_ =
        offset_array_offset_ + record_format::kOffsetEntrySize * variable_count_;
    // A second pass is needed because the fixed part's start depends on the count of all bit
    // columns, known only after the first.
    for (Place& place : places_) {
        if (place.storage == StorageClass::kFixed) {
            place.position += fixed_offset_;
        }
    }
}

}  // namespace sdf::parsing
