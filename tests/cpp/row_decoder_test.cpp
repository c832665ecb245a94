/*
 * Checks how RowDecoder turns the bytes of one row into named SQL values. The tests build rows in
 * the order the decoder reads them: four leading bytes, the null bitmap, the bit values, the
 * fixed-width values, one two-byte offset per variable-length column, and then the variable data.
 * The fixture decodes such a row against a column list and renders the result as text, while a
 * recording registry stands behind the long-value columns and keeps what it was asked for. Other
 * tests drive decode_values with a sink that carries on after damaged values, or decode through a
 * real LobChainRegistry over fake storage.
 */
#include "parsing/row_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/column_types.h"
#include "domain/errors.h"
#include "fake_page_storage.h"
#include "parsing/lob_chain_registry.h"
#include "row_test_support.h"
#include "value_text.h"

namespace sdf::parsing {
namespace {

namespace ct = domain::column_type;
using domain::ByteSpan;
using domain::ByteVector;
using domain::SqlValue;
using test::ByteBuilder;
using test::describe;

// ---- values -----------------------------------------------------------------------------

SqlValue text(const std::string& utf8) {
    // The alternative is picked by its position in SqlValue, not by the argument's type, here and
    // in the next two helpers. If the order of SqlValue's alternatives changes, these indices must
    // change with it, and so must the index checks on long values further down.
    return SqlValue(std::in_place_index<5>, utf8);
}
SqlValue bytes(ByteVector b) {
    return SqlValue(std::in_place_index<6>, std::move(b));
}
SqlValue i64(std::int64_t v) {
    return SqlValue(std::in_place_index<1>, v);
}

// A size of 0 suits types whose width follows from the type alone. For nchar, binary and unknown
// types it is a case of its own, with widths of one, one and four bytes, which the fixed-width
// table below covers.
ColumnDefinition col(const char* name, std::uint16_t ordinal, std::uint16_t type,
                     std::uint16_t size = 0) {
    return ColumnDefinition{name, ordinal, type, size, 0, 0};
}

// Source of a given size that holds no bytes; stands in for whatever the registry makes.
class SizedSource : public domain::ILazyLobSource {
public:
    explicit SizedSource(std::uint64_t size) : size_(size) {}
    // The size is the length given to make_source, so a decoded long value shows which length the
    // decoder read from the row.
    std::uint64_t size() const override { return size_; }
    std::uint64_t chunk_count() const override { return 0; }
    ByteVector read_chunk(std::uint64_t) const override { return {}; }

private:
    std::uint64_t size_;
};

// Lets a test see exactly which reference bytes and length the decoder cut out of a row, without
// any page storage behind it.
class RecordingRegistry : public ILobChainRegistry {
public:
    std::shared_ptr<const domain::ILazyLobSource> make_source(domain::ByteSpan reference,
                                                              std::uint64_t length) override {
        // The reference is copied because the span points into the row buffer, which decode()
        // frees on return, while the tests compare the calls after that.
        calls.emplace_back(ByteVector(reference.begin(), reference.end()), length);
        return std::make_shared<SizedSource>(length);
    }
    // Holds one entry per make_source call, in the order of the calls, so a comparison with a
    // whole list also checks the order and number of calls.
    std::vector<std::pair<ByteVector, std::uint64_t>> calls;
};

class RowDecoderTest : public ::testing::Test {
protected:
    // Decodes `row` (copied to a buffer of exactly its size, so that an overrun is caught by the
    // sanitizers) and returns "name=value" per column.
    std::vector<std::string> decode(const std::vector<ColumnDefinition>& columns,
                                    const ByteVector& row) {
        TableDefinition table{"t", 100, columns, {}};
        const auto exact = std::make_unique<std::uint8_t[]>(row.size() + 1);
        std::copy(row.begin(), row.end(), exact.get());
        // The values are rendered before this function returns, so the row buffer is still alive
        // should a value refer to it.
        const domain::DecodedRow decoded =
            decoder.decode_row(TableRowLayout(table), {exact.get(), row.size()});
        std::vector<std::string> out;
        // The output keeps the order of the decoded row, and columns without a value appear as
        // "name=none" instead of being left out.
        for (const auto& [name, value] : decoded) {
            out.push_back(name + "=" + describe(value));
        }
        return out;
    }

    // Must be declared before the decoder, whose initializer takes it. Both share the one object,
    // so the tests can read the calls the decoder made.
    std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
    RowDecoder decoder{registry};
};

// ---- fixed-width columns -----------------------------------------------------------------

struct FixedCase {
    const char* name;
    std::uint16_t type;
    std::uint16_t size;
    // Exactly the bytes that the column occupies in the row. With size 0 their number follows from
    // the type.
    ByteVector stored;
    SqlValue expected;
};

// Gives the low n bytes of v, least significant first: le_bytes(300, 4) is 2C 01 00 00. n must not
// exceed 8, since a shift by 64 bits or more is undefined.
ByteVector le_bytes(std::uint64_t v, std::size_t n) {
    ByteVector b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return b;
}
ByteVector concat(std::initializer_list<ByteVector> parts) {
    ByteVector all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

TEST_F(RowDecoderTest, FixedWidthEncodings) {
    std::array<std::uint8_t, 16> guid{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Sixteen different bytes, A0 to AF, so that any swapping of the GUID's parts would show.
        guid[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    std::array<std::uint8_t, 16> magnitude{};
    // The magnitude is little-endian: 12345 is 0x3039, so byte 0 is 0x39 and byte 1 is 0x30, and
    // the other fourteen stay zero.
    magnitude[0] = 12345 & 0xFF;
    magnitude[1] = 12345 >> 8;
    auto numeric = [&](bool positive) {
        return SqlValue(std::in_place_index<8>, domain::SqlDecimal{5, 2, positive, magnitude});
    };
    // The same 16-byte magnitude as stored in a row, built from two eight-byte halves. With
    // precision, scale and sign before it, a numeric takes 19 bytes.
    const ByteVector numeric_bytes_tail = concat({le_bytes(12345, 8), le_bytes(0, 8)});
    float point_one = 0.1f;
    std::uint32_t point_one_bits;
    // Copies the bit pattern of the float, as a cast to an integer would convert the value
    // instead. The expected result is 0.1f widened to double, which is not the same number as the
    // double 0.1.
    std::memcpy(&point_one_bits, &point_one, 4);
    double float_value = -2.5e300;
    std::uint64_t float_bits;
    std::memcpy(&float_bits, &float_value, 8);

    // Each entry pairs stored bytes with the value they must give. For example, the nchar of size
    // 10 holds five UTF-16 units, "ab" and three spaces, and all five come back. The nchar of size
    // 0 has one byte, too few for a UTF-16 unit, so its text is empty although the byte is
    // consumed. The datetime entries store ticks before days, while SqlDateTime takes days first.
    const FixedCase cases[] = {
        {"tinyint 255 is unsigned", ct::kTinyInt, 0, {0xFF}, SqlValue(std::uint64_t{255})},
        {"smallint 0xFFFF is -1", ct::kSmallInt, 0, {0xFF, 0xFF}, i64(-1)},
        {"int", ct::kInt, 0, le_bytes(0xFFFFFFFE, 4), i64(-2)},
        {"bigint", ct::kBigInt, 0, le_bytes(0x8000000000000000, 8), i64(INT64_MIN)},
        {"real widened", ct::kReal, 0, le_bytes(point_one_bits, 4),
         SqlValue(static_cast<double>(0.1f))},
        {"float", ct::kFloat, 0, le_bytes(float_bits, 8), SqlValue(-2.5e300)},
        {"money keeps its count of ten-thousandths", ct::kMoney, 0, le_bytes(12345678, 8),
         SqlValue(domain::SqlMoney{12345678})},
        {"negative money", ct::kMoney, 0, le_bytes(static_cast<std::uint64_t>(-1), 8),
         SqlValue(domain::SqlMoney{-1})},
        {"datetime ticks then days", ct::kDateTime, 0, concat({le_bytes(300, 4), le_bytes(1, 4)}),
         SqlValue(domain::SqlDateTime{1, 300})},
        {"datetime days are signed", ct::kDateTime, 0,
         concat({le_bytes(7, 4), le_bytes(0xFFFFFFFF, 4)}), SqlValue(domain::SqlDateTime{-1, 7})},
        {"uniqueidentifier bytes unchanged", ct::kUniqueIdentifier, 0,
         ByteVector(guid.begin(), guid.end()), SqlValue(domain::SqlGuid{guid})},
        {"numeric sign 0 is negative", ct::kNumeric, 0, concat({{5, 2, 0}, numeric_bytes_tail}),
         numeric(false)},
        {"numeric sign 1 is positive", ct::kNumeric, 0, concat({{5, 2, 1}, numeric_bytes_tail}),
         numeric(true)},
        {"numeric sign 2 is negative", ct::kNumeric, 0, concat({{5, 2, 2}, numeric_bytes_tail}),
         numeric(false)},
        {"nchar keeps its padding", ct::kNChar, 10, ByteBuilder().utf16("ab   ").get(),
         text("ab   ")},
        {"nchar of size 0 is one byte wide", ct::kNChar, 0, {0x41}, text("")},
        {"binary", ct::kBinary, 3, {1, 2, 3}, bytes({1, 2, 3})},
        {"binary of size 0 is one byte wide", ct::kBinary, 0, {9}, bytes({9})},
        {"rowversion", ct::kRowVersion, 0, le_bytes(0x0807060504030201, 8),
         bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"unknown type of size 0 is four bytes wide",
         ct::kUnknownType,
         0,
         {1, 2, 3, 4},
         bytes({1, 2, 3, 4})},
        {"unknown type with a size",
         ct::kUnknownType,
         6,
         {1, 2, 3, 4, 5, 6},
         bytes({1, 2, 3, 4, 5, 6})},
        {"unnamed code 2 decodes as unknown", 2, 0, {5, 6, 7, 8}, bytes({5, 6, 7, 8})},
    };
    for (const FixedCase& c : cases) {
        // The column, then an int whose value shows that the column took exactly its width.
        const ByteVector row = ByteBuilder()
                                   .zeros(4)
                                   .u8(0)  // null bitmap
                                   .bytes(c.stored)
                                   .u32(0x11223344)
                                   .get();
        // 0x11223344 is 287454020. Had the first column taken one byte too many or too few, this
        // int would be read from shifted bytes and come out different.
        EXPECT_EQ(decode({col("x", 0, c.type, c.size), col("after", 1, ct::kInt)}, row),
                  (std::vector<std::string>{"x=" + describe(c.expected), "after=int 287454020"}))
            << c.name;
    }
    // The cases above pass both sides through describe, so a rendering that dropped the sign would
    // go unnoticed there. This literal pins it down: the digits are the unscaled 12345, with the
    // scale shown beside them.
    EXPECT_EQ(describe(numeric(false)), "numeric p5 s2 -12345");
}

TEST_F(RowDecoderTest, NullFixedColumnStillTakesItsWidth) {
    // Bitmap 0x01 makes ordinal 0 null. The four bytes of a are still in the row, so b is read at
    // offset 4 + 1 + 4 = 9 and gives 7.
    const ByteVector row = ByteBuilder().zeros(4).u8(0x01).u32(0xDEADBEEF).u16(7).get();
    EXPECT_EQ(decode({col("a", 0, ct::kInt), col("b", 1, ct::kSmallInt)}, row),
              (std::vector<std::string>{"a=none", "b=int 7"}));
}

TEST_F(RowDecoderTest, NullBitmapIsIndexedByOrdinal) {
    // Three columns, so one bitmap byte: ordinal 3 is null; ordinal 9 lies beyond the bitmap and
    // counts as not null although the next byte (the first fixed byte) has bit 1 set.
    const ByteVector row = ByteBuilder().zeros(4).u8(0x08).u8(0x02).u8(5).u8(6).get();
    // The fixed bytes are taken one after another in column order, whatever the gaps between
    // ordinals: a reads 2, the 5 belongs to the null b and is passed over, and c reads 6.
    EXPECT_EQ(
        decode({col("a", 0, ct::kTinyInt), col("b", 3, ct::kTinyInt), col("c", 9, ct::kTinyInt)},
               row),
        (std::vector<std::string>{"a=uint 2", "b=none", "c=uint 6"}));
}

TEST_F(RowDecoderTest, RowEndingInTheFixedPart) {
    // After a, two bytes are left where b needs four. A value that is cut off becomes none, not a
    // number made from the bytes that are there, and c after it is none too. No error is raised.
    const ByteVector row = ByteBuilder().zeros(4).u8(0).u32(1).u16(2).get();
    EXPECT_EQ(
        decode({col("a", 0, ct::kInt), col("b", 1, ct::kInt), col("c", 2, ct::kNVarChar)}, row),
        (std::vector<std::string>{"a=int 1", "b=none", "c=none"}));
}

TEST_F(RowDecoderTest, EmptyRowAndEmptyTable) {
    // A row without even the four leading bytes and the bitmap is accepted and gives none for
    // fixed, bit and long columns alike.
    EXPECT_EQ(decode({col("a", 0, ct::kInt), col("b", 1, ct::kBit), col("c", 2, ct::kNText)}, {}),
              (std::vector<std::string>{"a=none", "b=none", "c=none"}));
    EXPECT_TRUE(decode({}, {1, 2, 3}).empty());
    // A long column without a value must not reach the registry at all.
    EXPECT_TRUE(registry->calls.empty());
}

// ---- bit columns -------------------------------------------------------------------------

TEST_F(RowDecoderTest, BitColumns) {
    // Ten columns: nine bits around one int. Two bitmap bytes, two bytes of bit values.
    std::vector<ColumnDefinition> columns = {col("b0", 0, ct::kBit), col("n", 1, ct::kInt)};
    // The int holds ordinal 1, so bit column bk has ordinal k + 1 from b1 on. This keeps a
    // column's place among the bit values apart from its place in the null bitmap.
    for (std::uint16_t k = 1; k < 9; ++k) {
        columns.push_back(col(std::string(1, 'b').append(std::to_string(k)).c_str(),
                              static_cast<std::uint16_t>(k + 1), ct::kBit));
    }
    // Ordinal 4 (bit column b3) is null.
    const ByteVector row = ByteBuilder().zeros(4).u16(0x0010).u8(0b10101101).u8(0x01).u32(42).get();
    // Bit values are packed from the lowest bit up in column order, and the int does not count:
    // 0b10101101 gives b0 to b7 as 1, 0, 1, 1, 0, 1, 0, 1, and b8 is bit 0 of the next byte. b3
    // has its bit set but is null, and it still uses up its place. The int follows the bit values
    // in the row although it is the second column.
    EXPECT_EQ(decode(columns, row),
              (std::vector<std::string>{"b0=bool true", "n=int 42", "b1=bool false", "b2=bool true",
                                        "b3=none", "b4=bool false", "b5=bool true", "b6=bool false",
                                        "b7=bool true", "b8=bool true"}));

    // Too short for the bit values: every bit column stays none.
    const ByteVector short_row = ByteBuilder().zeros(4).u16(0).u8(0xFF).get();
    // Nine bits need two bytes and only one is there. Even b0 to b7, whose bits are present, get
    // no value, and neither does the int that would follow.
    for (const std::string& value : decode(columns, short_row)) {
        EXPECT_TRUE(value.ends_with("=none")) << value;
    }
}

// ---- variable-length columns -------------------------------------------------------------

TEST_F(RowDecoderTest, VariableLengthColumns) {
    const std::vector<ColumnDefinition> columns = {
        col("id", 0, ct::kInt), col("name", 1, ct::kNVarChar), col("code", 2, ct::kNVarChar),
        col("blob", 3, ct::kVarBinary), col("note", 4, ct::kNVarChar)};
    // Offsets count from the start of the variable data, and each value ends where the next one
    // starts: name [0, 4), code [4, 7), blob [7, 10), note [10, 14). The top bit of an offset
    // marks text with one byte per character and is no part of the position, so 0x8004 means
    // offset 4.
    const ByteVector row = ByteBuilder()
                               .zeros(4)
                               .u8(0)
                               .u32(5)
                               .u16(0)           // name: "hé" in UTF-16LE
                               .u16(0x8000 | 4)  // code: one byte per character
                               .u16(7)           // blob
                               .u16(10)          // note: to the end of the row
                               .u16('h')
                               .u16(0xE9)
                               .bytes(ByteVector{'a', 'b', 0xE9})
                               .bytes(ByteVector{1, 2, 3})
                               .utf16("zz")
                               .get();
    // Both stored forms of é, the UTF-16 unit 0x00E9 and the single byte 0xE9, must give the same
    // UTF-8 bytes C3 A9.
    EXPECT_EQ(decode(columns, row),
              (std::vector<std::string>{"id=int 5", "name=" + describe(text("h\xC3\xA9")),
                                        "code=" + describe(text("ab\xC3\xA9")), "blob=bytes 010203",
                                        "note=" + describe(text("zz"))}));
}

// Notes which values are damaged, and takes every other value as null: what a sink that keeps
// the rest of a damaged row (a salvage) sees.
class DamageNotingSink final : public IRecordValueSink {
public:
    // Runs in step with notes: entry i of both vectors comes from the same call of damaged().
    std::vector<std::string> damaged_columns;
    std::vector<std::string> notes;

    void null(std::size_t) override {}
    void signed_integer(std::size_t, std::int64_t) override {}
    void unsigned_integer(std::size_t, std::uint64_t) override {}
    void real(std::size_t, float) override {}
    void double_float(std::size_t, double) override {}
    void bit(std::size_t, bool) override {}
    void money(std::size_t, domain::SqlMoney) override {}
    void datetime(std::size_t, domain::SqlDateTime) override {}
    void numeric(std::size_t, const domain::SqlDecimal&) override {}
    void guid(std::size_t, const domain::SqlGuid&) override {}
    void text(std::size_t, ByteSpan, bool) override {}
    void binary(std::size_t, ByteSpan) override {}
    void long_value(std::size_t, domain::LazyLob) override {}
    void damaged(std::size_t, std::string_view column, const std::string& what) override {
        // Makes a string of its own from the view, so the list does not depend on how long the
        // caller keeps the column name.
        damaged_columns.emplace_back(column);
        notes.push_back(what);
    }
};

TEST_F(RowDecoderTest, OffsetsThatDoNotAddUpAreDamage) {
    const std::vector<ColumnDefinition> columns = {
        col("v0", 0, ct::kVarBinary), col("v1", 1, ct::kVarBinary), col("v2", 2, ct::kVarBinary),
        col("v3", 3, ct::kVarBinary), col("v4", 4, ct::kVarBinary)};
    // Ten bytes of variable data.
    const ByteVector row = ByteBuilder()
                               .zeros(4)
                               .u8(0)
                               .u16(6)       // v0: start 6 after its end 2
                               .u16(2)       // v1: [2, 4)
                               .u16(4)       // v2: [4, 20) ends past the data
                               .u16(20)      // v3: [20, 0x7FFF & 0x800A = 10) starts after its end
                               .u16(0x800A)  // v4: [10, 10) empty, flag bit ignored for bytes
                               .bytes(ByteVector{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})
                               .get();
    // The row raises for its first damaged value, naming its column and what is wrong.
    try {
        // v2 and v3 are damaged as well, but decode_row stops at v0, so the text below names that
        // column alone.
        decode(columns, row);
        ADD_FAILURE() << "no error";
    } catch (const domain::DamagedValueException& error) {
        EXPECT_STREQ(error.what(),
                     "invalid .sdf structure: column v0: variable-data offsets do not add up "
                     "(bytes 6 to 2 of 10)");
    }
    // A sink that keeps such rows hears of each damaged value, and gets the sound ones.
    const TableDefinition table{"t", 100, columns, {}};
    const TableRowLayout layout(table);
    DamageNotingSink sink;
    // damaged() returns here instead of throwing, so decoding goes on to the later columns. v1 and
    // v4 are not reported: [2, 4) lies within the ten bytes, and an empty range at the very end is
    // allowed.
    decoder.decode_values(layout, row, layout.all_values(), sink);
    EXPECT_EQ(sink.damaged_columns, (std::vector<std::string>{"v0", "v2", "v3"}));
    // The second note belongs to v2. A sink gets the bare description, without the column name and
    // prefix that the exception text carries.
    EXPECT_EQ(sink.notes[1], "variable-data offsets do not add up (bytes 4 to 20 of 10)");
}

TEST_F(RowDecoderTest, DatetimesOutOfTheTypesRangeAreDamage) {
    // The limits are checked on both sides. Days count from 1900-01-01 and a second has 300 ticks,
    // so a day has 24 * 3600 * 300 = 25920000 ticks and 25919999 is the last valid one.
    const struct {
        std::int32_t days;
        std::uint32_t ticks;
        bool sound;
    } cases[] = {
        {-53690, 0, true},           // 1753-01-01
        {2958463, 25919999, true},   // 9999-12-31 23:59:59.997
        {-53691, 0, false},          // 1752-12-31
        {2958464, 0, false},         // 10000-01-01
        {0, 25920000, false},        // 24:00:00
        {3000000, 0, false},
        {INT32_MIN, UINT32_MAX, false},
    };
    const std::vector<ColumnDefinition> columns = {col("when", 0, ct::kDateTime)};
    for (const auto& c : cases) {
        const ByteVector row =
            ByteBuilder().zeros(4).u8(0).u32(c.ticks).u32(static_cast<std::uint32_t>(c.days)).get();
        if (c.sound) {
            // For valid datetimes this checks that nothing is thrown and one column comes out. The
            // decoded values themselves are checked in the fixed-width table.
            EXPECT_EQ(decode(columns, row).size(), 1u);
        } else {
            EXPECT_THROW(decode(columns, row), domain::DamagedValueException) << c.days;
        }
    }
}

TEST_F(RowDecoderTest, AllVariableColumnsNullReadsNoOffsetArray) {
    const std::vector<ColumnDefinition> columns = {
        col("id", 0, ct::kInt), col("a", 1, ct::kNVarChar), col("b", 2, ct::kNText)};
    // Row ends after the fixed part, where two offset entries would be.
    const ByteVector all_null = ByteBuilder().zeros(4).u8(0x06).u32(9).get();
    // 0x06 sets bits 1 and 2, so both variable columns are null. The missing offset array must
    // then not count against the row, and id keeps its value.
    EXPECT_EQ(decode(columns, all_null),
              (std::vector<std::string>{"id=int 9", "a=none", "b=none"}));
    // One present column with the offset array cut short: no variable column gets a value.
    const ByteVector cut = ByteBuilder().zeros(4).u8(0x04).u32(9).u16(0).u8(0).get();
    // 0x04 leaves a present, so two offsets, four bytes, are needed and three are there. The entry
    // for a is complete, yet a stays none, since the array is taken whole or not at all.
    EXPECT_EQ(decode(columns, cut), (std::vector<std::string>{"id=int 9", "a=none", "b=none"}));
    EXPECT_TRUE(registry->calls.empty());
}

TEST_F(RowDecoderTest, NullVariableColumnKeepsItsOffsetSlot) {
    const std::vector<ColumnDefinition> columns = {col("a", 0, ct::kVarBinary),
                                                   col("b", 1, ct::kVarBinary)};
    const ByteVector row =
        ByteBuilder().zeros(4).u8(0x01).u16(0).u16(2).bytes(ByteVector{1, 2, 3, 4}).get();
    // b uses the second entry and reads [2, 4), which is 03 04. If null columns had no entry, b
    // would start at 0 instead.
    EXPECT_EQ(decode(columns, row), (std::vector<std::string>{"a=none", "b=bytes 0304"}));
}

// ---- long values -------------------------------------------------------------------------

TEST_F(RowDecoderTest, LongValuesBecomeLazyLobsThroughTheRegistry) {
    const std::vector<ColumnDefinition> columns = {col("t", 0, ct::kNText), col("i", 1, ct::kImage),
                                                   col("short", 2, ct::kNText),
                                                   col("one", 3, ct::kNText)};
    // A long value starts with eight bytes, a four-byte length and four bytes that are not used,
    // and the rest is the reference handed to the registry. For t that is length 300 and reference
    // 01 02 03. The value short has five bytes, less than those eight, and counts as an empty long
    // value, not as damage.
    const ByteVector row = ByteBuilder()
                               .zeros(4)
                               .u8(0)
                               .u16(0)            // t: 11 bytes
                               .u16(11)           // i: 18 bytes
                               .u16(29)           // short: 5 bytes
                               .u16(0x8000 | 34)  // one: one byte per character, 9 bytes
                               .u32(300)
                               .u32(0xFFFFFFFF)  // not interpreted
                               .bytes(ByteVector{1, 2, 3})
                               .u32(10)
                               .u32(0)
                               .bytes(ByteVector{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})
                               .bytes(ByteVector{9, 9, 9, 9, 9})
                               .u32(1)
                               .u32(0)
                               .u8('x')
                               .get();
    EXPECT_EQ(
        decode(columns, row),
        (std::vector<std::string>{"t=lob text size 300", "i=lob image size 10",
                                  "short=lob text size 0", "one=lob text single-byte size 1"}));
    // The registry is called for the short value too, with an empty reference and length 0. The
    // single-byte flag of the last column is not passed to it; it shows up in the decoded value.
    const std::vector<std::pair<ByteVector, std::uint64_t>> expected_calls = {
        {{1, 2, 3}, 300}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10}, {{}, 0}, {{'x'}, 1}};
    EXPECT_EQ(registry->calls, expected_calls);
}

TEST(RowDecoderWithRegistry, LongValueErrorsEndTheRow) {
    auto storage = std::make_shared<test::FakePageStorage>(1);
    // The map stays empty, so no logical page id used below can be resolved.
    auto resolver = std::make_shared<test::MapResolver>();
    const RowDecoder decoder(std::make_shared<LobChainRegistry>(storage, resolver));
    const TableDefinition table{"t", 1, {col("short", 0, ct::kNText), col("i", 1, ct::kImage)}, {}};

    // Short text in the row, and an image of 5000 bytes whose first page id is not mapped.
    ByteVector row = ByteBuilder().zeros(4).u8(0).u16(0).u16(4).u32(7).u32(5000).u32(0).get();
    // Room for two packed entries, naming logical pages 1234 and 1235. In the row, these eight
    // bytes follow the image's length and its four unused bytes.
    ByteVector reference(8, 0);
    test::put_packed_entry(reference, 0, 0, 1234);
    test::put_packed_entry(reference, 0, 1, 1235);
    row.insert(row.end(), reference.begin(), reference.end());
    try {
        // The error comes out of decode_row itself: the chain is resolved while the row is
        // decoded, not when the long value is first read.
        decoder.decode_row(TableRowLayout(table), row);
        ADD_FAILURE() << "decoded a row whose long value cannot be resolved";
    } catch (const domain::InvalidSdfException& e) {
        EXPECT_STREQ(e.what(),
                     "invalid .sdf structure: LOB value chain could not be fully resolved");
    }

    // With the image null, the short text is an empty LazyLob, not none.
    row[4] = 0x02;
    // Byte 4 is the null bitmap, right after the four leading bytes, and 0x02 marks ordinal 1. The
    // unresolvable reference is still in the row but is no longer looked at.
    const domain::DecodedRow decoded = decoder.decode_row(TableRowLayout(table), row);
    // Must hold before std::get<10> below, which throws for any other alternative. Index 10 is a
    // long value and index 0 is none.
    ASSERT_EQ(decoded[0].second.index(), 10u);
    EXPECT_EQ(std::get<10>(decoded[0].second).size(), 0u);
    EXPECT_EQ(decoded[1].second.index(), 0u);
}

// ---- duplicate ordinals ------------------------------------------------------------------

TEST_F(RowDecoderTest, DecodedValueGoesToTheFirstColumnWithItsOrdinal) {
    // Bytes are taken in table order, 10, 20 and 30, but each value is stored in the first column
    // that has its ordinal. In the sorted case a receives 10 and then 20, which replaces it. In
    // the unsorted case c's 30 replaces a's 10, and b still gets 20, so the byte positions follow
    // the table's order and not the ordinals.
    const ByteVector row = ByteBuilder().zeros(4).u8(0).u32(10).u32(20).u32(30).get();
    // Sorted, as the catalog builder leaves them: b's value lands on a, b stays none.
    EXPECT_EQ(decode({col("a", 1, ct::kInt), col("b", 1, ct::kInt), col("c", 2, ct::kInt)}, row),
              (std::vector<std::string>{"a=int 20", "b=none", "c=int 30"}));
    // Unsorted: the first column of the table with the ordinal still receives it.
    EXPECT_EQ(decode({col("a", 2, ct::kInt), col("b", 1, ct::kInt), col("c", 2, ct::kInt)}, row),
              (std::vector<std::string>{"a=int 30", "b=int 20", "c=none"}));
}

}  // namespace
}  // namespace sdf::parsing
