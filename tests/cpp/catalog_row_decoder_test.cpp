/*
 * Builds catalog records byte by byte and checks what CatalogRowDecoder makes of them. Tests start
 * from column_record(), a record of the column kind, change a few fields through RecordBuilder,
 * pass the bytes to decode() and compare the optional fields of the CatalogRecord. An empty result
 * means the whole record was unusable, while an empty field means that it was null, not meant for
 * the record's kind, or had a bad extent. The later tests cover text encoding, damaged offsets,
 * random input and the packed bit values.
 */
#include "parsing/catalog_row_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "domain/coding.h"

namespace sdf::parsing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Record offsets of the fields these tests write.
constexpr std::size_t kKindAt = 11;
constexpr std::size_t kOrdinalAt = 21;
constexpr std::size_t kTablePageIdAt = 27;
constexpr std::size_t kColumnTypeAt = 41;
constexpr std::size_t kColumnSizeAt = 43;
constexpr std::size_t kPrecisionAt = 45;
constexpr std::size_t kScaleAt = 46;
// Ten 16-bit entries fill bytes 69 to 88, which is why variable data starts at 89. The values in
// the entries count from that start, not from the start of the record.
constexpr std::size_t kOffsetArrayAt = 69;
constexpr std::size_t kVariableDataAt = 89;

// A catalog record of 89 zero bytes plus variable data, with helpers for its fields.
struct RecordBuilder {
    explicit RecordBuilder(std::uint16_t kind_code) { u16(kKindAt, kind_code); }

    // The setters write in place without a bounds check, so `at` and the width of the value must
    // fit inside `bytes`. Each returns the builder so that calls can be chained.
    RecordBuilder& u8(std::size_t at, std::uint8_t v) {
        bytes[at] = v;
        return *this;
    }
    RecordBuilder& u16(std::size_t at, std::uint16_t v) {
        domain::store_le16(bytes.data() + at, v);
        return *this;
    }
    RecordBuilder& u32(std::size_t at, std::uint32_t v) {
        domain::store_le32(bytes.data() + at, v);
        return *this;
    }
    // The null bitmap starts at byte 4, lowest bit first. Ordinal 13 gives byte 4 + 13 / 8 = 5 and
    // bit 13 % 8 = 5. The bit is OR-ed in, so earlier null bits stay set, and the field's own
    // bytes are left as they were.
    RecordBuilder& null(std::size_t ordinal) {
        bytes[4 + ordinal / 8] |= static_cast<std::uint8_t>(1u << (ordinal % 8));
        return *this;
    }
    // Variable offset array entry k (k >= 1: where variable column k starts).
    RecordBuilder& offset(std::size_t k, std::uint16_t v) { return u16(kOffsetArrayAt + 2 * k, v); }
    // Owner as variable column 0 and name as column 1; the rest empty, so name runs to the end.
    RecordBuilder& owner_and_name(const std::string& owner, const std::string& name) {
        // Cutting back to the fixed part drops variable data added earlier, so a second call
        // replaces the names instead of appending to them.
        bytes.resize(kVariableDataAt);
        bytes.insert(bytes.end(), owner.begin(), owner.end());
        bytes.insert(bytes.end(), name.begin(), name.end());
        const auto name_end = static_cast<std::uint16_t>(owner.size() + name.size());
        // Names one byte per character, as the engine writes them.
        offset(0, kSingleByte);
        // One entry serves two columns: its low 15 bits end the owner and start the name, and its
        // top bit describes the name only. Owner "T" with name "C" gives entries 0x8000, 0x8001
        // and then 2 eight times. The sizes must stay below 0x8000, or they would run into the
        // flag.
        offset(1, static_cast<std::uint16_t>(owner.size() | kSingleByte));
        for (std::size_t k = 2; k < 10; ++k) {
            offset(k, name_end);
        }
        return *this;
    }

    // Top bit of an offset entry, marking the column that starts there as one byte per character.
    // With the bit clear the column is read as UTF-16LE.
    static constexpr std::uint16_t kSingleByte = 0x8000;

    // The parentheses matter: braces would make a vector of the two values 89 and 0. This
    // initializer runs before the constructor body, so the kind code has storage to be written
    // into.
    Bytes bytes = Bytes(kVariableDataAt, 0);
};

// The table page id is filled in although a column record does not use it. Tests can then change
// just the kind code and see that the kind, not a zero value, decides which fields appear.
RecordBuilder column_record() {
    RecordBuilder r(4);
    r.u16(kOrdinalAt, 4)
        .u32(kTablePageIdAt, 1234)
        .u16(kColumnTypeAt, 8)
        .u16(kColumnSizeAt, 100)
        .u8(kPrecisionAt, 3)
        .u8(kScaleAt, 2);
    return r;
}

std::optional<CatalogRecord> decode(const Bytes& bytes) {
    return CatalogRowDecoder().decode(bytes);
}

// At exactly 89 bytes the record has no variable data and all its offsets are 0. Owner and name
// then run from 0 to 0 and come back as empty strings, not as missing values, because their null
// bits are clear.
TEST(CatalogRowDecoder, ColumnRecordWithEmptyVariableData) {
    const auto r = decode(column_record().bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, CatalogObjectKind::Column);
    EXPECT_EQ(r->owner, std::optional<std::string>(""));
    EXPECT_EQ(r->name, std::optional<std::string>(""));
    EXPECT_EQ(r->ordinal, std::optional<std::uint16_t>(4));
    EXPECT_EQ(r->column_type, std::optional<std::uint16_t>(8));
    EXPECT_EQ(r->column_size, std::optional<std::uint16_t>(100));
    EXPECT_EQ(r->column_precision, std::optional<std::uint8_t>(3));
    EXPECT_EQ(r->column_scale, std::optional<std::uint8_t>(2));
    // SysTablePageId applies to tables only.
    EXPECT_EQ(r->table_page_id, std::nullopt);
}

TEST(CatalogRowDecoder, TableRecordReadsPageIdAndNotColumnFields) {
    // Starting from a column record leaves type 8, size 100, precision 3 and scale 2 in the bytes,
    // so their absence below can only come from the kind code.
    RecordBuilder table = column_record();
    table.u16(kKindAt, 1).owner_and_name("", "Orders");
    auto r = decode(table.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, CatalogObjectKind::Table);
    EXPECT_EQ(r->name, std::optional<std::string>("Orders"));
    EXPECT_EQ(r->table_page_id, std::optional<std::uint32_t>(1234));
    EXPECT_EQ(r->column_type, std::nullopt);
    EXPECT_EQ(r->column_size, std::nullopt);
    EXPECT_EQ(r->column_precision, std::nullopt);
    EXPECT_EQ(r->column_scale, std::nullopt);

    r = decode(table.null(7).bytes);  // bit 7 of byte 4
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->table_page_id, std::nullopt);
    EXPECT_EQ(r->name, std::optional<std::string>("Orders"));
}

TEST(CatalogRowDecoder, NullBitsRemoveOnlyTheirOwnField) {
    // Each case sets one of the three member pointers to the field that its null bit should
    // remove. The others are nullptr, which differs from every real member, so the comparisons
    // below expect all remaining fields to be present.
    struct Case {
        std::size_t ordinal;
        std::optional<std::string> CatalogRecord::* text;
        std::optional<std::uint16_t> CatalogRecord::* u16;
        std::optional<std::uint8_t> CatalogRecord::* u8;
    };
    const Case cases[] = {
        {1, &CatalogRecord::owner, nullptr, nullptr},
        {2, &CatalogRecord::name, nullptr, nullptr},
        {5, nullptr, &CatalogRecord::ordinal, nullptr},
        {13, nullptr, &CatalogRecord::column_type, nullptr},
        {14, nullptr, &CatalogRecord::column_size, nullptr},
        {15, nullptr, nullptr, &CatalogRecord::column_precision},
        {16, nullptr, nullptr, &CatalogRecord::column_scale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ordinal);
        RecordBuilder record = column_record();
        record.owner_and_name("T", "C").null(c.ordinal);
        const auto r = decode(record.bytes);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->owner.has_value(), c.text != &CatalogRecord::owner);
        EXPECT_EQ(r->name.has_value(), c.text != &CatalogRecord::name);
        EXPECT_EQ(r->ordinal.has_value(), c.u16 != &CatalogRecord::ordinal);
        EXPECT_EQ(r->column_type.has_value(), c.u16 != &CatalogRecord::column_type);
        EXPECT_EQ(r->column_size.has_value(), c.u16 != &CatalogRecord::column_size);
        EXPECT_EQ(r->column_precision.has_value(), c.u8 != &CatalogRecord::column_precision);
        EXPECT_EQ(r->column_scale.has_value(), c.u8 != &CatalogRecord::column_scale);
    }
}

TEST(CatalogRowDecoder, UnusableRecordsGiveNoValue) {
    // Every fixed column fits from 69 bytes on, but the offset array needs 89.
    for (const std::size_t length : {0, 4, 8, 9, 12, 13, 26, 27, 68, 69, 88}) {
        SCOPED_TRACE(length);
        Bytes bytes = column_record().bytes;
        bytes.resize(length);
        EXPECT_EQ(decode(bytes), std::nullopt);
    }
    EXPECT_EQ(decode(column_record().null(0).bytes), std::nullopt);  // kind code is null
    // The same record, uncut and with no null bit, does decode, so the failures above come from
    // the length or the null bit alone.
    EXPECT_TRUE(decode(column_record().bytes).has_value());
}

// A code without a kind of its own, 0 included, still decodes and becomes Other. Only a null kind
// code makes the record unusable.
TEST(CatalogRowDecoder, KindCodes) {
    struct Case {
        std::uint16_t code;
        CatalogObjectKind kind;
    };
    const Case cases[] = {
        {1, CatalogObjectKind::Table},      {4, CatalogObjectKind::Column},
        {2, CatalogObjectKind::Index},      {8, CatalogObjectKind::Constraint},
        {16, CatalogObjectKind::Other},     {0, CatalogObjectKind::Other},
        {0xFFFF, CatalogObjectKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        RecordBuilder record = column_record();
        record.u16(kKindAt, c.code).owner_and_name("o", "n");
        const auto r = decode(record.bytes);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->kind, c.kind);
        // The columns marked for every kind are read whatever the code.
        EXPECT_EQ(r->owner, std::optional<std::string>("o"));
        EXPECT_EQ(r->name, std::optional<std::string>("n"));
        EXPECT_EQ(r->ordinal, std::optional<std::uint16_t>(4));
        EXPECT_EQ(r->column_type.has_value(), c.kind == CatalogObjectKind::Column);
        EXPECT_EQ(r->table_page_id.has_value(), c.kind == CatalogObjectKind::Table);
    }
}

TEST(CatalogRowDecoder, NamesStopAtTheFirstZeroAndBecomeUtf8) {
    struct Case {
        Bytes field;
        bool single_byte;
        std::string expected;
    };
    const Case cases[] = {
        {{0x4F, 0x72, 0x64, 0x00, 0x00}, true, "Ord"},
        {{0x41, 0x00, 0x42, 0x00}, true, "A"},
        {{0x00, 0x41}, true, ""},
        {{0x43, 0x61, 0x66, 0xE9}, true, "Caf\xC3\xA9"},  // one byte per character: Latin-1
        {{0x41, 0x00, 0x42, 0x00}, false, "AB"},          // UTF-16LE up to the first zero unit
        {{0x1F, 0x04, 0x00, 0x00, 0x41, 0x00}, false, "\xD0\x9F"},
        {{0x41, 0x00, 0x42}, false, "A"},  // a trailing odd byte is no character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        RecordBuilder record = column_record();
        // The string is built from iterators, so zero bytes inside the field reach the record
        // instead of ending the text early.
        record.owner_and_name("t", std::string(c.field.begin(), c.field.end()));
        if (!c.single_byte) {
            // The owner "t" is one byte long, so entry 1 was 0x8001. Writing 1 keeps the name's
            // start and clears its flag, which switches the name to UTF-16LE; the owner's flag is
            // in entry 0 and stays set.
            record.offset(1, static_cast<std::uint16_t>(1));
        }
        const auto r = decode(record.bytes);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->owner, std::optional<std::string>("t"));
        EXPECT_EQ(r->name, std::optional<std::string>(c.expected));
    }
}

TEST(CatalogRowDecoder, VariableOffsets) {
    // Variable data "OwnerName" + 3 more bytes; owner 0..5, name 5..9 unless an offset says else.
    auto record_with = [](std::uint16_t name_start, std::uint16_t name_end) {
        RecordBuilder record = column_record();
        const std::string data = "OwnerName\x01\x02\x03";
        record.bytes.insert(record.bytes.end(), data.begin(), data.end());
        // Names one byte per character: the top bit of their entries set.
        record.offset(0, RecordBuilder::kSingleByte)
            .offset(1, name_start | RecordBuilder::kSingleByte)
            .offset(2, name_end);
        for (std::size_t k = 3; k < 10; ++k) {
            record.offset(k, 12);
        }
        return decode(record.bytes);
    };
    struct Case {
        const char* what;
        std::uint16_t name_start;
        std::uint16_t name_end;
        std::optional<std::string> owner;
        std::optional<std::string> name;
    };
    // The variable data is 12 bytes long, so an end of 12 is still valid and 13 is not. In the
    // masked case 0x8009 without its top bit is 9, the plain end of the name. A start of 9 with an
    // end of 5 stretches the owner to "OwnerName" and leaves no name.
    const Case cases[] = {
        {"plain", 5, 9, "Owner", "Name"},
        {"top bit of the following entry is masked", 5, 0x8009, "Owner", "Name"},
        {"name ends before it starts", 9, 5, "OwnerName", std::nullopt},
        {"owner ends past the record", 13, 13, std::nullopt, std::nullopt},
        {"name ends past the record", 5, 13, "Owner", std::nullopt},
        {"name ends at the record end", 5, 12, "Owner", "Name\x01\x02\x03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = record_with(c.name_start, c.name_end);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->owner, c.owner);
        EXPECT_EQ(r->name, c.name);
        // A bad extent costs only the text field concerned; the record still decodes and its fixed
        // columns are still read.
        EXPECT_EQ(r->column_size, std::optional<std::uint16_t>(100));
    }
}

TEST(CatalogRowDecoder, BackwardExtentOfALaterColumnLeavesTheNameIntact) {
    // offs[2] = 10, offs[3] = 4: SysColumnDefault would run from 10 back to 4 and is skipped;
    // the name still ends at 10.
    RecordBuilder record = column_record();
    // The name covers bytes 3 to 10 of these 15. If the backward offset 4 were allowed to shorten
    // it, only "C" would be left.
    const std::string data = "TabColumn_x0123";
    record.bytes.insert(record.bytes.end(), data.begin(), data.end());
    record.offset(0, RecordBuilder::kSingleByte)
        .offset(1, 3 | RecordBuilder::kSingleByte)
        .offset(2, 10)
        .offset(3, 4);
    for (std::size_t k = 4; k < 10; ++k) {
        record.offset(k, 15);
    }
    const auto r = decode(record.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->owner, std::optional<std::string>("Tab"));
    EXPECT_EQ(r->name, std::optional<std::string>("Column_"));
}

TEST(CatalogRowDecoder, ArbitraryBytesNeverThrow) {
    // The fixed seed repeats the same inputs on every run, so a failing round can be reproduced.
    std::mt19937 random(12345);
    std::size_t decoded = 0;
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 159, on both sides of the 89 bytes a record needs.
        Bytes bytes(random() % 160);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        if (bytes.size() > 12 && round % 2 == 0) {
            bytes[4] &= 0xFE;  // keep the kind non-null half of the time
        }
        std::optional<CatalogRecord> r;
        EXPECT_NO_THROW(r = decode(bytes));
        decoded += r.has_value();
    }
    // Without this check the test would also pass if every input were turned away before its
    // fields were read.
    EXPECT_GT(decoded, 0u);
}

// The bit values sit in bytes 9 and 10, one bit per bit column in table order: SysColumnNullable
// is the fifth, SysIndexUnique the eighth.
TEST(CatalogRowDecoder, BitValuesApplyToTheirKindAndYieldToTheirNullBit) {
    constexpr std::size_t kBitValuesAt = 9;
    constexpr std::uint8_t kNullableBit = 1u << 4;
    constexpr std::uint8_t kUniqueBit = 1u << 7;
    struct Case {
        std::uint16_t kind;
        std::uint8_t bits;
        std::optional<std::size_t> null_ordinal;
        std::optional<bool> nullable;
        std::optional<bool> unique;
    };
    // A clear bit means false, while a missing value means that the column is null or belongs to
    // another kind. In the third case the value bit is set, yet null ordinal 18 (byte 6, bit 2)
    // wins. The fourth sets both bits on an index, and only the unique one is reported.
    const Case cases[] = {
        {4, kNullableBit, std::nullopt, true, std::nullopt},
        {4, 0, std::nullopt, false, std::nullopt},
        {4, kNullableBit, 18, std::nullopt, std::nullopt},  // SysColumnNullable is null
        {2, kUniqueBit | kNullableBit, std::nullopt, std::nullopt, true},
        {2, 0, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        RecordBuilder record = column_record();
        record.u16(kKindAt, c.kind).u8(kBitValuesAt, c.bits);
        if (c.null_ordinal) {
            record.null(*c.null_ordinal);
        }
        const auto r = decode(record.bytes);
        ASSERT_TRUE(r.has_value());
        // The cast prints the bits as a number; a std::uint8_t would be streamed as a character.
        EXPECT_EQ(r->column_nullable, c.nullable) << c.kind << " " << int(c.bits);
        EXPECT_EQ(r->index_unique, c.unique) << c.kind << " " << int(c.bits);
    }
}

}  // namespace
}  // namespace sdf::parsing
