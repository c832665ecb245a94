/*
 * Checks what ArrowBatchBuilder writes by reading the raw buffers of the Arrow arrays and schemas
 * it exports. Values travel either as a DecodedRow made by row() and replayed by feed(), or
 * straight through the builder's typed calls, one call for each chosen column and then end_row.
 * finish() hands the collected rows over as an ArrowArray, which small readers such as value_at
 * and text_at decode by Arrow's layout rules. The tests share one table definition and refer to
 * its columns by position, so its column order matters throughout. An exported array belongs to
 * the test until its release callback has run.
 */
#include "application/arrow_batch_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrow_row_feeder.h"
#include "domain/column_types.h"
#include "domain/errors.h"
#include "domain/i_lazy_lob_source.h"

namespace sdf::application {
namespace {

namespace ct = domain::column_type;
using domain::ByteVector;
using domain::DecodedRow;
using domain::SqlValue;
using parsing::ColumnDefinition;
using parsing::TableDefinition;

// An in-memory long value held as one chunk, so read_chunk ignores the index it is given. Empty
// bytes report zero chunks, which keeps the chunk count in step with a size of 0.
class BytesSource : public domain::ILazyLobSource {
public:
    explicit BytesSource(ByteVector bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::uint64_t chunk_count() const override { return bytes_.empty() ? 0 : 1; }
    ByteVector read_chunk(std::uint64_t) const override { return bytes_; }

private:
    ByteVector bytes_;
};

ColumnDefinition column(std::string name, std::uint16_t type, std::uint16_t size = 0,
                        std::uint8_t precision = 0, std::uint8_t scale = 0) {
    // The counter lives across calls, so ordinals follow call order. The braced list in table() is
    // evaluated left to right and only once, which gives its columns 0 to 7.
    static std::uint16_t next_ordinal = 0;
    return {std::move(name), next_ordinal++, type, size, precision, scale};
}

const TableDefinition& table() {
    // Tests name these columns by index, from id at 0 to photo at 7, so inserting or moving one
    // shifts every chosen-column list and row() call. The size of name is in bytes: 40 stands for
    // 20 UTF-16 characters.
    static const TableDefinition definition{
        "T",
        1,
        {column("id", ct::kInt), column("name", ct::kNVarChar, 40), column("flag", ct::kBit),
         column("price", ct::kMoney), column("rate", ct::kNumeric, 19, 5, 2),
         column("when", ct::kDateTime), column("guid", ct::kUniqueIdentifier),
         column("photo", ct::kImage)},
        {}};
    return definition;
}

// Builds the number magnitude / 10^scale with its sign kept apart: decimal(12345, 2, false) is
// -123.45. The magnitude is stored lowest byte first, so 12345 (0x3039) becomes 0x39, 0x30 and
// then zeros.
SqlValue decimal(std::uint64_t magnitude, std::uint8_t scale, bool positive = true) {
    domain::SqlDecimal value{.precision = 5, .scale = scale, .positive = positive};
    for (int i = 0; i < 8; ++i) {
        value.magnitude[i] = static_cast<std::uint8_t>(magnitude >> (8 * i));
    }
    // The alternative is picked by its position in SqlValue, so this index has to follow if the
    // variant's alternatives are reordered.
    return SqlValue(std::in_place_index<8>, value);
}

// Pairs values with the table's columns from column 0 on. A shorter list is fine as long as the
// builder chose no column past its end, because feed_row looks values up by table column; a longer
// one would index past the table's columns.
DecodedRow row(std::vector<SqlValue> values) {
    DecodedRow decoded;
    for (std::size_t i = 0; i < values.size(); ++i) {
        decoded.emplace_back(table().columns[i].name, std::move(values[i]));
    }
    return decoded;
}

// A row through the record-value sink, as the decoder hands one over.
void feed(ArrowBatchBuilder& builder, const DecodedRow& decoded) {
    test::feed_row(builder, table(), decoded);
}

// The index counts elements of T, not bytes, so T must match the buffer's element width. Copying
// with memcpy avoids reading the buffer through a pointer of the wrong type.
template <typename T>
T value_at(const ArrowArray& array, std::size_t buffer, std::size_t index) {
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(array.buffers[buffer]) + index * sizeof(T),
                sizeof(T));
    return value;
}

// Half `half` (0 low, 1 high) of decimal128 value `index`: Arrow holds the 128-bit integer in the
// processor's byte order, so the high half comes first on a big-endian processor.
std::int64_t decimal_half(const ArrowArray& array, std::size_t index, std::size_t half) {
    const std::size_t word = std::endian::native == std::endian::little ? half : 1 - half;
    // Each 16-byte decimal covers two 64-bit words: value 2 occupies words 4 and 5.
    return value_at<std::int64_t>(array, 1, 2 * index + word);
}

// Validity bits are packed lowest bit first, so value 9 is bit 1 of byte 1. An absent bitmap means
// that no value is null.
bool is_valid(const ArrowArray& array, std::size_t index) {
    const auto* bits = static_cast<const std::uint8_t*>(array.buffers[0]);
    return bits == nullptr || ((bits[index / 8] >> (index % 8)) & 1) != 0;
}

// Value i spans offsets i to i + 1, so n values need n + 1 offsets. A null repeats the offset
// before it and reads as an empty string. This suits 32-bit offsets only, not the photo column,
// whose offsets are 64-bit.
std::string text_at(const ArrowArray& array, std::size_t index) {
    const auto start = value_at<std::int32_t>(array, 1, index);
    const auto end = value_at<std::int32_t>(array, 1, index + 1);
    return {static_cast<const char*>(array.buffers[2]) + start,
            static_cast<std::size_t>(end - start)};
}

class ArrowBatchBuilderTest : public ::testing::Test {
protected:
    // Chooses all eight columns in table order, so in tests using this builder the child index
    // equals the table column index.
    ArrowBatchBuilder builder{table(), {0, 1, 2, 3, 4, 5, 6, 7}};
    ArrowArray batch{};

    void TearDown() override {
        // Releasing an Arrow array sets its release pointer to null, so a batch the test already
        // released, or never filled, is skipped here. A batch left behind by a failed ASSERT is
        // still freed.
        if (batch.release != nullptr) {
            batch.release(&batch);
        }
    }
};

// Feeds a full row, a row of nulls and a row of edge values. With the null in the middle, each
// child must show validity 1, 0, 1, and the value after the null proves that the null kept its
// place in the buffers.
TEST_F(ArrowBatchBuilderTest, ColumnsLandInTheirBuffersWithValidityAndOffsets) {
    domain::SqlGuid guid;
    // Sixteen distinct bytes make any misplaced byte show in the comparison further down.
    for (std::uint8_t i = 0; i < 16; ++i) {
        guid.bytes[i] = i;
    }
    // The bytes ED A0 80 encode the surrogate D800. feed_row turns them back into that single
    // UTF-16 unit, and the builder has to replace it because it has no valid UTF-8 form.
    const std::string lone_surrogate = "a\xED\xA0\x80z";  // as the UTF-16 decoder keeps it
    feed(builder,
         row({std::int64_t{7}, std::string("héllo"), true, domain::SqlMoney{-12345}, decimal(15, 1),
              domain::SqlDateTime{25567, 300},  // 1970-01-01 00:00:01
              guid,
              domain::LazyLob(std::make_shared<BytesSource>(ByteVector{1, 2, 3}), false, false)}));
    feed(builder, row({SqlValue{}, SqlValue{}, SqlValue{}, SqlValue{}, SqlValue{}, SqlValue{},
                       SqlValue{}, SqlValue{}}));
    feed(builder,
         row({std::int64_t{-1}, lone_surrogate, false, domain::SqlMoney{1},
              decimal(12345, 2, false), domain::SqlDateTime{0, 0}, guid,
              domain::LazyLob(std::make_shared<BytesSource>(ByteVector{}), false, false)}));
    ASSERT_EQ(builder.rows(), 3);
    builder.finish(&batch);

    ASSERT_NE(batch.release, nullptr);
    EXPECT_EQ(batch.length, 3);
    EXPECT_EQ(batch.null_count, 0);
    // The batch itself is a struct array: its one buffer is the validity bitmap, absent because a
    // row as a whole is never null.
    ASSERT_EQ(batch.n_buffers, 1);
    EXPECT_EQ(batch.buffers[0], nullptr);
    ASSERT_EQ(batch.n_children, 8);
    for (std::int64_t i = 0; i < batch.n_children; ++i) {
        const ArrowArray& child = *batch.children[i];
        EXPECT_EQ(child.length, 3) << i;
        EXPECT_EQ(child.null_count, 1) << i;
        EXPECT_TRUE(is_valid(child, 0) && !is_valid(child, 1) && is_valid(child, 2)) << i;
        EXPECT_NE(child.release, nullptr) << i;
    }
    const ArrowArray& id = *batch.children[0];
    EXPECT_EQ(value_at<std::int32_t>(id, 1, 0), 7);
    EXPECT_EQ(value_at<std::int32_t>(id, 1, 2), -1);

    const ArrowArray& name = *batch.children[1];
    ASSERT_EQ(name.n_buffers, 3);
    EXPECT_EQ(value_at<std::int32_t>(name, 1, 0), 0);
    EXPECT_EQ(text_at(name, 0), "héllo");
    EXPECT_EQ(text_at(name, 1), "");
    EXPECT_EQ(text_at(name, 2), "a\xEF\xBF\xBDz");  // U+FFFD

    const ArrowArray& flag = *batch.children[2];
    // Booleans are bit-packed like validity. The mask leaves out bit 1, the null row, whose value
    // bit carries no meaning.
    EXPECT_EQ(static_cast<const std::uint8_t*>(flag.buffers[1])[0] & 0b101, 0b001);

    const ArrowArray& price = *batch.children[3];
    // Money is a count of ten-thousandths, so -12345 is -1.2345 and goes unchanged into a decimal
    // of scale 4.
    EXPECT_EQ(decimal_half(price, 0, 0), -12345);  // low half
    EXPECT_EQ(decimal_half(price, 0, 1), -1);      // high half: sign extension
    EXPECT_EQ(decimal_half(price, 2, 0), 1);

    const ArrowArray& rate = *batch.children[4];  // scale 2: 1.5 is 150, -123.45 is -12345
    EXPECT_EQ(decimal_half(rate, 0, 0), 150);
    EXPECT_EQ(decimal_half(rate, 0, 1), 0);
    EXPECT_EQ(decimal_half(rate, 2, 0), -12345);
    EXPECT_EQ(decimal_half(rate, 2, 1), -1);

    const ArrowArray& when = *batch.children[5];
    // Day 25567 counted from 1900-01-01 is 1970-01-01, and 300 ticks of 1/300 second make 1000 ms.
    // Day 0 therefore lies 25567 whole days before the epoch.
    EXPECT_EQ(value_at<std::int64_t>(when, 1, 0), 1000);
    EXPECT_EQ(value_at<std::int64_t>(when, 1, 2), -25567LL * 86'400'000);

    const ArrowArray& guid_column = *batch.children[6];
    const auto* guid_bytes = static_cast<const std::uint8_t*>(guid_column.buffers[1]);
    // The first three GUID fields (4, 2 and 2 bytes) are stored little-endian and come out
    // reversed; the last eight bytes keep their order.
    const std::array<std::uint8_t, 16> rfc = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(std::memcmp(guid_bytes, rfc.data(), 16), 0);

    const ArrowArray& photo = *batch.children[7];
    // The offsets run 0, 3, 3, 3: the null and the empty value both add no bytes, and only the
    // validity bitmap tells them apart.
    EXPECT_EQ(value_at<std::int64_t>(photo, 1, 1), 3);
    EXPECT_EQ(value_at<std::int64_t>(photo, 1, 3), 3);
}

TEST_F(ArrowBatchBuilderTest, AChildMovedOutOutlivesItsParent) {
    feed(builder, row({std::int64_t{1}, std::string("x"), true, domain::SqlMoney{1}, decimal(1, 2),
                       domain::SqlDateTime{}, domain::SqlGuid{}, SqlValue{}}));
    builder.finish(&batch);
    ArrowArray moved = *batch.children[1];
    // A null release marks the child as moved, so the parent's release leaves its buffers alone.
    // Without this, the parent would free what the copy still uses.
    batch.children[1]->release = nullptr;
    batch.release(&batch);
    EXPECT_EQ(batch.release, nullptr);
    EXPECT_EQ(text_at(moved, 0), "x");
    moved.release(&moved);
    EXPECT_EQ(moved.release, nullptr);
}

TEST_F(ArrowBatchBuilderTest, EachBatchStartsEmpty) {
    feed(builder, row({std::int64_t{1}, std::string("first"), true, SqlValue{}, SqlValue{},
                       SqlValue{}, SqlValue{}, SqlValue{}}));
    builder.finish(&batch);
    // The same struct is filled again below, so the first batch has to be released before its
    // pointers are overwritten.
    batch.release(&batch);
    feed(builder, row({std::int64_t{2}, std::string("second"), false, SqlValue{}, SqlValue{},
                       SqlValue{}, SqlValue{}, SqlValue{}}));
    builder.finish(&batch);
    ASSERT_EQ(batch.length, 1);
    EXPECT_EQ(batch.children[0]->null_count, 0);
    EXPECT_EQ(batch.children[0]->buffers[0], nullptr);  // no validity bitmap without nulls
    EXPECT_EQ(text_at(*batch.children[1], 0), "second");
    // Price was null in both batches; a count of 2 would mean the first batch's count had carried
    // over.
    EXPECT_EQ(batch.children[3]->null_count, 1);
}

// A column's validity bitmap is made at its first null, with every value before it valid: the
// first null anywhere in or across the bitmap's bytes, then a later one.
TEST(ArrowBatchBuilderValidity, BitmapFromTheFirstNullOn) {
    // The positions cover both ends of the first byte (0 and 7), the start of the second and third
    // (8 and 16), and places inside a byte.
    for (const std::size_t first_null : {0, 1, 7, 8, 9, 16, 21}) {
        ArrowBatchBuilder builder(table(), {0});
        // Twelve more rows put the second null in a later byte and leave one valid row after it:
        // with a first null at 7 there are 19 rows, nulls at 7 and 17, and row 18 valid.
        const std::size_t rows = first_null + 12;
        const std::size_t second_null = first_null + 10;
        for (std::size_t i = 0; i < rows; ++i) {
            if (i == first_null || i == second_null) {
                builder.null(0);
            } else {
                builder.signed_integer(0, static_cast<std::int64_t>(i));
            }
            builder.end_row();
        }
        ArrowArray batch{};
        builder.finish(&batch);
        const ArrowArray& ids = *batch.children[0];
        EXPECT_EQ(ids.null_count, 2) << first_null;
        ASSERT_NE(ids.buffers[0], nullptr) << first_null;
        for (std::size_t i = 0; i < rows; ++i) {
            const bool null = i == first_null || i == second_null;
            EXPECT_EQ(is_valid(ids, i), !null) << first_null << " " << i;
            if (!null) {
                EXPECT_EQ(value_at<std::int32_t>(ids, 1, i), static_cast<std::int32_t>(i));
            }
        }
        batch.release(&batch);
    }
}

// Enough rows that every buffer grows many times over: every value and offset still lands where
// it belongs. Batches after the first have room made for the bytes a value of the batches before
// (reserve, as the stream calls it), so each case is a batch of values of one length after
// batches of another: shorter, longer (past the room made), none at all, and a full batch after
// a short one (as a parallel walk's shares end).
TEST(ArrowBatchBuilderGrowth, ManyRowsKeepEveryValueAcrossBatches) {
    struct Batch {
        std::size_t rows;
        std::size_t name_length;  // up to this many characters, varying by row
    };
    const std::vector<Batch> batches = {{3000, 37}, {3000, 3}, {2000, 400}, {10, 0},
                                        {500, 90},  {7, 200},  {3000, 250}};
    ArrowBatchBuilder builder(table(), {0, 1});
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const Batch& shape = batches[b];
        // Depends only on the row and batch numbers, so the check can rebuild the expected text.
        // Lengths cycle from 0 to name_length: in batch 1 (limit 3), row 2 is "dd" and row 4 is
        // empty again.
        auto name_of = [&](std::size_t i) {
            const std::size_t length = shape.name_length == 0 ? 0 : i % (shape.name_length + 1);
            return std::string(length, static_cast<char>('a' + (i + b) % 26));
        };
        builder.reserve(shape.rows);
        for (std::size_t i = 0; i < shape.rows; ++i) {
            builder.signed_integer(0, static_cast<std::int64_t>(i) * 7);
            const std::string name = name_of(i);
            ByteVector stored;
            for (const char c : name) {
                // These names are ASCII, so a zero high byte after each character gives their
                // UTF-16LE form.
                stored.insert(stored.end(), {static_cast<std::uint8_t>(c), 0});
            }
            builder.text(1, stored, false);
            builder.end_row();
        }
        ArrowArray batch{};
        builder.finish(&batch);
        ASSERT_EQ(batch.length, static_cast<std::int64_t>(shape.rows)) << b;
        for (std::size_t i = 0; i < shape.rows; ++i) {
            ASSERT_EQ(value_at<std::int32_t>(*batch.children[0], 1, i),
                      static_cast<std::int32_t>(i * 7))
                << b << " " << i;
            ASSERT_EQ(text_at(*batch.children[1], i), name_of(i)) << b << " " << i;
        }
        batch.release(&batch);
    }
}

TEST_F(ArrowBatchBuilderTest, NumericThatDoesNotFitItsColumnIsAnError) {
    // numeric(5,2): 1.234 cannot be written with two decimals; 1000.00 needs six digits.
    for (const SqlValue& value : {decimal(1234, 3), decimal(100000, 2), decimal(1000, 0)}) {
        // With only column 4 chosen, rate is target 0 and child 0. Each value gets its own
        // builder, since the throw leaves a row begun but not ended.
        ArrowBatchBuilder fresh(table(), {4});
        DecodedRow one = row({SqlValue{}, SqlValue{}, SqlValue{}, SqlValue{}, value});
        EXPECT_THROW(feed(fresh, one), domain::InvalidSdfException);
    }
    ArrowBatchBuilder fresh(table(), {4});
    // 12.340 has three decimals but the last is zero, so it becomes 12.34 without loss and is
    // stored as 1234.
    feed(fresh, row({SqlValue{}, SqlValue{}, SqlValue{}, SqlValue{}, decimal(12340, 3)}));
    fresh.finish(&batch);
    EXPECT_EQ(decimal_half(*batch.children[0], 0, 0), 1234);
}

// Arrow's key-value metadata as pairs.
std::vector<std::pair<std::string, std::string>> metadata_of(const ArrowSchema& field) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (field.metadata == nullptr) {
        return pairs;
    }
    const char* at = field.metadata;
    // The block is a pair count, then for each pair a key length, the key, a value length and the
    // value, with no terminators. Lengths are 32-bit in native byte order and may be unaligned,
    // hence memcpy.
    auto next_int = [&at] {
        std::int32_t n;
        std::memcpy(&n, at, sizeof n);
        at += sizeof n;
        return n;
    };
    for (std::int32_t count = next_int(); count > 0; --count) {
        const std::int32_t key_size = next_int();
        std::string key(at, static_cast<std::size_t>(key_size));
        at += key_size;
        const std::int32_t value_size = next_int();
        pairs.emplace_back(key, std::string(at, static_cast<std::size_t>(value_size)));
        at += value_size;
    }
    return pairs;
}

TEST(ArrowBatchBuilderSchema, FieldsInTheChosenOrderWithTypesAndMetadata) {
    // The order differs from the table's, so a field exported by table position instead of chosen
    // position would fail the name check.
    const ArrowBatchBuilder builder(table(), {6, 1, 4, 3, 5, 7});
    ArrowSchema schema{};
    builder.export_schema(&schema);
    ASSERT_NE(schema.release, nullptr);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 6);
    const char* expected[][2] = {{"guid", "w:16"},    {"name", "u"},    {"rate", "d:5,2"},
                                 {"price", "d:19,4"}, {"when", "tsm:"}, {"photo", "Z"}};
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        EXPECT_STREQ(schema.children[i]->name, expected[i][0]);
        EXPECT_STREQ(schema.children[i]->format, expected[i][1]);
        EXPECT_EQ(schema.children[i]->flags, ARROW_FLAG_NULLABLE);
    }
    // A copy, because table() is shared by the other tests.
    ColumnDefinition required = table().columns[0];
    required.nullable = false;
    ArrowSchema field{};
    ArrowColumnBuilder(required).export_field(&field);
    // Nullable all the same (real files hold NULLs in NOT NULL columns); the declaration is
    // kept in the metadata.
    EXPECT_EQ(field.flags, ARROW_FLAG_NULLABLE);
    EXPECT_EQ(metadata_of(field).back(),
              (std::pair<std::string, std::string>{"tamarack.not_null", "true"}));
    field.release(&field);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(metadata_of(*schema.children[0]), (Pairs{{"ARROW:extension:name", "arrow.uuid"},
                                                       {"ARROW:extension:metadata", ""},
                                                       {"tamarack.sql_type", "uniqueidentifier"}}));
    EXPECT_EQ(metadata_of(*schema.children[1]),
              (Pairs{{"tamarack.sql_type", "nvarchar"}, {"tamarack.sql_size", "20"}}));
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
}

// Precision 0 and 200 both fall outside 1 to 38 and become 38. A scale of 4 is kept, while 50 is
// cut to the precision. An unknown column type maps to plain binary.
TEST(ArrowColumnTypes, NumericWithoutAUsablePrecisionIsWidest) {
    EXPECT_STREQ(arrow_column_type(ColumnDefinition{"n", 0, ct::kNumeric, 19, 0, 4}).format,
                 "d:38,4");
    EXPECT_STREQ(arrow_column_type(ColumnDefinition{"n", 0, ct::kNumeric, 19, 200, 50}).format,
                 "d:38,38");
    EXPECT_STREQ(arrow_column_type(ColumnDefinition{"u", 0, ct::kUnknownType, 3, 0, 0}).format,
                 "z");
}

}  // namespace
}  // namespace sdf::application
