/*
 * Checks how a RecordLayout divides a record: after four leading bytes come the null bitmap, the
 * packed bit values, the fixed-width values, an array of two-byte offsets and the variable data.
 * The tests build a layout from a column list, then compare its area offsets, or pass it a
 * hand-built record and read single bits and spans from it. One shared layout, the catalog's, is
 * pinned to literal numbers.
 */
#include "parsing/record_layout.h"

#include <vector>

#include <gtest/gtest.h>

#include "parsing/catalog_row_decoder.h"
#include "row_test_support.h"

namespace sdf::parsing {
namespace {

using domain::StorageClass;

TEST(RecordLayout, PlacesEachStorageClassInItsArea) {
    // 9 columns: 2 null bitmap bytes; 3 bits: 1 bit byte; fixed 4 + 8 + 1 bytes; 3 variable.
    const std::vector<RecordColumn> columns = {
        {StorageClass::kFixed, 4, 0},    {StorageClass::kVariable, 0, 1},
        {StorageClass::kBit, 0, 2},      {StorageClass::kFixed, 8, 3},
        {StorageClass::kBit, 0, 4},      {StorageClass::kVariable, 0, 5},
        {StorageClass::kBit, 0, 6},      {StorageClass::kFixed, 1, 7},
        {StorageClass::kVariable, 0, 8},
    };
    // Each area starts where the one before it ends: 4 + 2 bitmap bytes = 6, + 1 bit byte = 7, +
    // 13 fixed bytes = 20, + 3 offsets of 2 bytes = 26.
    const RecordLayout layout(columns);
    EXPECT_EQ(layout.null_bitmap_size(), 2u);
    EXPECT_EQ(layout.bit_values_offset(), 6u);
    EXPECT_EQ(layout.fixed_offset(), 7u);
    EXPECT_EQ(layout.offset_array_offset(), 20u);
    EXPECT_EQ(layout.variable_count(), 3u);
    EXPECT_EQ(layout.variable_data_offset(), 26u);
    // A fixed column's position is a byte offset in the record (7, 7 + 4 = 11, 11 + 8 = 19); that
    // of a bit or variable column is its index within its class, from 0.
    const std::size_t expected_positions[] = {7, 0, 0, 11, 1, 1, 2, 19, 2};
    for (std::size_t j = 0; j < columns.size(); ++j) {
        EXPECT_EQ(layout.place(j).position, expected_positions[j]) << "column " << j;
        EXPECT_EQ(layout.place(j).storage, columns[j].storage) << "column " << j;
    }
}

TEST(RecordLayout, ReadsBitsAndVariableSpansOfARecord) {
    const std::vector<RecordColumn> columns = {{StorageClass::kBit, 0, 0},
                                               {StorageClass::kVariable, 0, 1},
                                               {StorageClass::kVariable, 0, 2},
                                               {StorageClass::kBit, 0, 9}};
    // No column is fixed, so the bit byte at 5 is followed at once by the offset array at 6 and
    // the variable data at 10.
    const RecordLayout layout(columns);
    test::ByteBuilder row;
    row.u32(0).u8(0b0000'0100);           // null bitmap, one byte: ordinal 2 null
    row.u8(0b10);                         // bits: first 0, second 1
    row.u16(0x0000).u16(0x8003);          // offsets: 0, then 3 with the one-byte-text flag
    row.u8('a').u8('b').u8('c').u8('d');  // variable data
    const domain::ByteSpan record(row.get());
    ASSERT_TRUE(layout.has_offset_array(record));
    // null_bit() takes a column's ordinal, whereas bit_value() and the variable calls take the
    // index within the class.
    EXPECT_FALSE(layout.null_bit(record, 1));
    EXPECT_TRUE(layout.null_bit(record, 2));
    EXPECT_FALSE(layout.null_bit(record, 9)) << "an ordinal beyond the bitmap is not null";
    EXPECT_FALSE(layout.bit_value(record, 0));
    EXPECT_TRUE(layout.bit_value(record, 1));
    EXPECT_EQ(layout.variable_start(record, 0), 0u);
    EXPECT_EQ(layout.variable_end(record, 0), 3u);
    EXPECT_FALSE(layout.one_byte_text(record, 0));
    EXPECT_EQ(layout.variable_start(record, 1), 3u);
    EXPECT_EQ(layout.variable_end(record, 1), 4u) << "the last column runs to the record end";
    EXPECT_TRUE(layout.one_byte_text(record, 1));
    // Nine bytes stop one short of the end of the offset array.
    EXPECT_FALSE(layout.has_offset_array(record.first(layout.variable_data_offset() - 1)));
}

TEST(RecordLayout, CatalogRecordsKeepTheirFieldOffsets) {
    const RecordLayout& layout = catalog_record_layout();
    EXPECT_EQ(layout.column_count(), 38u);
    EXPECT_EQ(layout.bit_values_offset(), 9u);
    EXPECT_EQ(layout.fixed_offset(), 11u);
    EXPECT_EQ(layout.offset_array_offset(), 69u);
    EXPECT_EQ(layout.variable_count(), 10u);
    EXPECT_EQ(layout.variable_data_offset(), 89u);
    // Positions under 11 are indexes within a class; the others are byte offsets.
    const struct {
        std::size_t column;
        std::size_t position;
    } places[] = {{0, 11},  {1, 0},   {2, 1},   {4, 13}, {5, 21},  {7, 27},
                  {13, 41}, {15, 45}, {21, 49}, {22, 2}, {35, 65}, {37, 9}};
    for (const auto& p : places) {
        EXPECT_EQ(layout.place(p.column).position, p.position) << "catalog column " << p.column;
    }
}

}  // namespace
}  // namespace sdf::parsing
