// The walk that hands a record's values to a sink, checked against the decoded-row path it also
// feeds: the same values for every column choice and order, for whole, short and damaged
// records; and the Arrow batch built from the sink equal, buffer for buffer, to the one built
// from decoded rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/arrow_batch_builder.h"
#include "application/arrow_column_builder.h"
#include "arrow_row_feeder.h"
#include "domain/column_types.h"
#include "domain/errors.h"
#include "parsing/row_decoder.h"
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
using test::hex_of_text;

// Describes every call; a second call for one target, or none, fails the test.
class DescribingSink final : public IRecordValueSink {
public:
    // One empty slot per target. Target numbers are positions in the chosen list, not column
    // ordinals, so the caller passes the size of that list.
    explicit DescribingSink(std::size_t targets) : seen_(targets) {}

    // Returns the descriptions in target order. An unfilled slot fails the test but still yields
    // "missing", so the result keeps one entry per target and a later comparison stays aligned.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            EXPECT_TRUE(seen_[i].has_value()) << "no value for target " << i;
            out.push_back(seen_[i].value_or("missing"));
        }
        return out;
    }

    void null(std::size_t t) override { put(t, SqlValue{}); }
    void signed_integer(std::size_t t, std::int64_t v) override { put(t, SqlValue(v)); }
    void unsigned_integer(std::size_t t, std::uint64_t v) override { put(t, SqlValue(v)); }
    // Widened to double before it is described, so a stored real of -1.5 reads "double -1.5", just
    // as a float column would.
    void real(std::size_t t, float v) override { put(t, SqlValue(static_cast<double>(v))); }
    void double_float(std::size_t t, double v) override { put(t, SqlValue(v)); }
    void bit(std::size_t t, bool v) override { put(t, SqlValue(v)); }
    void money(std::size_t t, domain::SqlMoney v) override { put(t, SqlValue(v)); }
    void datetime(std::size_t t, domain::SqlDateTime v) override { put(t, SqlValue(v)); }
    void numeric(std::size_t t, const domain::SqlDecimal& v) override { put(t, SqlValue(v)); }
    void guid(std::size_t t, const domain::SqlGuid& v) override { put(t, SqlValue(v)); }
    // The alternative is picked by its index, and the stored bytes become UTF-8 first. That makes
    // one-byte and UTF-16 storage of the same characters compare equal.
    void text(std::size_t t, ByteSpan stored, bool one_byte_text) override {
        put(t, SqlValue(std::in_place_index<5>, domain::utf16_to_utf8(stored, one_byte_text)));
    }
    void binary(std::size_t t, ByteSpan bytes) override {
        put(t, SqlValue(std::in_place_index<6>, bytes.begin(), bytes.end()));
    }
    void long_value(std::size_t t, domain::LazyLob v) override { put(t, SqlValue(v)); }
    // As a salvage takes them: the damage noted, the rest of the row kept.
    void damaged(std::size_t t, std::string_view column, const std::string&) override {
        // Takes the string overload of put, so the text is stored without going through
        // describe(). Since nothing is thrown here, the walk can go on to the remaining values.
        // The first test looks for this exact "damaged " prefix and reads the column name after
        // it.
        put(t, "damaged " + std::string(column));
    }

private:
    void put(std::size_t target, const SqlValue& value) { put(target, describe(value)); }
    void put(std::size_t target, const std::string& description) {
        // ASSERT_LT returns from put() on a bad target, so the indexing below stays in range. A
        // repeated target only records a failure, and the later description replaces the earlier
        // one.
        ASSERT_LT(target, seen_.size());
        EXPECT_FALSE(seen_[target].has_value()) << "second value for target " << target;
        seen_[target] = description;
    }

    // An empty optional means no call has arrived for the target, which keeps that case apart from
    // a null value, itself a described call.
    std::vector<std::optional<std::string>> seen_;
};

// A long value of `size` bytes: 'a', 'b', ... (also readable as UTF-16 text). Damaged records
// give any length: only the first bytes are held.
class PatternSource : public domain::ILazyLobSource {
public:
    explicit PatternSource(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }
    // A non-empty value is one chunk whatever its size, so above kHeldBytes the chunk is shorter
    // than size() reports.
    std::uint64_t chunk_count() const override { return size_ == 0 ? 0 : 1; }
    ByteVector read_chunk(std::uint64_t) const override {
        // The cap comes before the allocation: a damaged length near 4 GB still allocates only 64
        // bytes.
        ByteVector bytes(std::min<std::uint64_t>(size_, kHeldBytes));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Even positions hold letters and odd ones zero, which is little-endian UTF-16. Size 5
            // gives 'a', 0, 'b', 0, 'c'; at position 52 the letters start again from 'a'.
            bytes[i] = static_cast<std::uint8_t>(i % 2 == 1 ? 0 : 'a' + i / 2 % 26);
        }
        return bytes;
    }

private:
    static constexpr std::uint64_t kHeldBytes = 64;
    std::uint64_t size_;
};

class PatternRegistry : public ILobChainRegistry {
public:
    // The reference bytes are ignored and only the length is used, so two decodes of one record
    // get sources with equal contents and their descriptions can be compared.
    std::shared_ptr<const domain::ILazyLobSource> make_source(ByteSpan,
                                                              std::uint64_t length) override {
        return std::make_shared<PatternSource>(length);
    }
};

ColumnDefinition col(const char* name, std::uint16_t ordinal, std::uint16_t type,
                     std::uint16_t size = 0, std::uint8_t precision = 0, std::uint8_t scale = 0) {
    return ColumnDefinition{name, ordinal, type, size, precision, scale};
}

// Every stored type, one column each (bit columns twice), ordinals 0..19.
const std::vector<ColumnDefinition>& every_type() {
    // Built once and returned by reference. The position in this list equals the ordinal, and the
    // tests rely on that when they use 10 for fixed_text or 15 for text.
    static const std::vector<ColumnDefinition> columns = {
        col("tiny", 0, ct::kTinyInt),
        col("small", 1, ct::kSmallInt),
        col("int", 2, ct::kInt),
        col("big", 3, ct::kBigInt),
        col("real", 4, ct::kReal),
        col("float", 5, ct::kFloat),
        col("money", 6, ct::kMoney),
        col("when", 7, ct::kDateTime),
        col("guid", 8, ct::kUniqueIdentifier),
        col("number", 9, ct::kNumeric, 19, 9, 3),
        col("fixed_text", 10, ct::kNChar, 6),
        col("fixed_bytes", 11, ct::kBinary, 3),
        col("version", 12, ct::kRowVersion),
        col("flag_a", 13, ct::kBit),
        col("flag_b", 14, ct::kBit),
        col("text", 15, ct::kNVarChar, 40),
        col("bytes", 16, ct::kVarBinary, 40),
        col("long_text", 17, ct::kNText),
        col("picture", 18, ct::kImage),
        col("nothing", 19, ct::kInt),
    };
    return columns;
}

// The variable part of an every_type() record: (stored bytes, one-byte-text flag) per
// variable column, in column order.
struct VariablePart {
    // The flag is not part of the bytes: every_type_record() puts it in the high bit of the
    // column's offset entry.
    ByteVector bytes;
    bool one_byte = false;
};

// A record of every_type(): `null_ordinals` null, the variable columns holding `variable`.
// `offset_entries`, when given, replaces the offset array that `variable` implies.
ByteVector every_type_record(const std::vector<std::uint16_t>& null_ordinals,
                             const std::vector<VariablePart>& variable,
                             const std::vector<std::uint16_t>& offset_entries = {}) {
    // Twenty ordinals need three bytes. Ordinal 19 is bit 3 of the last byte, so a record with
    // only that column null has the bitmap 00 00 08.
    std::uint8_t bitmap[3] = {0, 0, 0};
    for (const std::uint16_t ordinal : null_ordinals) {
        bitmap[ordinal / 8] |= static_cast<std::uint8_t>(1u << (ordinal % 8));
    }
    ByteBuilder b;
    // Layout from here on: four zero bytes, the null bitmap, one byte for the bit columns, the
    // fixed-width values, the offset array, then the variable data. The fixed values are written
    // even for null ordinals, so later positions do not shift.
    b.zeros(4).u8(bitmap[0]).u8(bitmap[1]).u8(bitmap[2]);
    b.u8(0b01);  // flag_a set, flag_b clear
    b.u8(200).u16(0xFFFE).u32(0x80000000).u64(0x0102030405060708);
    b.f32(-1.5f).f64(6.25);
    // Money is a count of ten-thousandths, hence -1234567 for -123.4567.
    b.u64(static_cast<std::uint64_t>(-1234567));  // money -123.4567
    // The time of day comes before the day number. 150 ticks at 300 a second make the half second,
    // and 25567 days lead from 1900-01-01 to 1970-01-01.
    b.u32(150).u32(25567 + 365);                  // 1971-01-01 00:00:00.500
    for (std::uint8_t i = 0; i < 16; ++i) {
        b.u8(static_cast<std::uint8_t>(0x10 + i));
    }
    // Precision, scale and a sign byte, where 0 gives a negative number, then the magnitude as two
    // 64-bit halves, low half first: 19 bytes, the size declared for the column.
    b.u8(9).u8(3).u8(0).u64(987654321).u64(0);  // numeric -987654.321
    b.utf16("abc");                             // nchar(6): 6 bytes
    b.u8(1).u8(2).u8(3);                        // binary(3)
    b.u64(0x1122334455667788);                  // rowversion
    b.u32(42);                                  // nothing (null in every record below)
    // Starts are counted from the beginning of the variable data, not of the record. Parts of 12,
    // 3, 14 and 14 bytes give the entries 0, 12, 15 and 29.
    std::size_t start = 0;
    std::vector<std::uint16_t> entries;
    for (const VariablePart& part : variable) {
        // The high bit marks one-byte text and the lower fifteen hold the start, so the parts of a
        // record must begin below 0x8000.
        entries.push_back(static_cast<std::uint16_t>(start | (part.one_byte ? 0x8000 : 0)));
        start += part.bytes.size();
    }
    // An empty `offset_entries` means "derive them", and a replacement changes only the entries:
    // the data below is still written in full, so damage is confined to the offsets. With no
    // variable parts and no replacement, no array is written at all.
    for (const std::uint16_t entry : offset_entries.empty() ? entries : offset_entries) {
        b.u16(entry);
    }
    for (const VariablePart& part : variable) {
        b.bytes(part.bytes);
    }
    return b.get();
}

// Fourteen bytes, with the value's length in the first four. PatternRegistry turns that length
// into the size the tests expect, such as "lob text size 12".
ByteVector long_value_reference(std::uint32_t length) {
    return ByteBuilder().u32(length).u32(0).u32(0x00012345).u16(7).get();
}

// Records of every_type(): whole ones, then every shorter prefix of the first, then some whose
// offset arrays are damaged.
std::vector<ByteVector> every_type_records() {
    // Twelve bytes that cover one-, two- and four-byte UTF-8 results, plus a surrogate without its
    // partner, which the sink and the Arrow batch render differently.
    const ByteVector utf16_text = ByteBuilder()
                                      .u16('h')
                                      .u16(0x00E9)  // é
                                      .u16(0xD83D)  // a surrogate pair
                                      .u16(0xDE00)
                                      .u16(0xD800)  // a lone surrogate
                                      .u16('z')
                                      .get();
    const std::vector<VariablePart> whole = {
        {utf16_text}, {{9, 8, 7}}, {long_value_reference(12)}, {long_value_reference(5)}};
    std::vector<ByteVector> records = {
        every_type_record({19}, whole),
        every_type_record(
            {0, 5, 9, 13, 15, 18, 19},
            {{{'o', 0xE9, 'k', 'a', 'y', ' ', 'a', 'l', 'l', ' ', 'A', 'S', 'C'}, true},
             {{}},
             {long_value_reference(4), true},
             {{1, 2}}}),  // a long value too short for its reference
        every_type_record({15, 16, 17, 18, 19}, {}),
    };
    // A copy, not a reference: the loop below appends to `records`, which may reallocate and would
    // leave a reference dangling.
    const ByteVector first = records[0];
    // Starts at the empty record and stops one byte short of the whole one. The first record is
    // 158 bytes long, so this adds 158 prefixes, with cuts inside the header, the fixed values,
    // the offset array and the variable data.
    for (std::size_t size = 0; size < first.size(); ++size) {
        records.emplace_back(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(size));
    }
    // Starts out of order, a start past the end, and every entry past the end.
    records.push_back(every_type_record({19}, whole, {0, 20, 10, 30}));
    // 0x7FFF is the largest start that leaves the one-byte-text bit clear, so this entry damages
    // the position without changing how the text is read.
    records.push_back(every_type_record({19}, whole, {0, 12, 0x7FFF, 20}));
    records.push_back(every_type_record({19}, whole, {0x7FF0, 0x7FF1, 0x7FF2, 0x7FF3}));
    return records;
}

// The record copied to a buffer of exactly its size, so that an overrun is caught by the
// sanitizers.
struct ExactCopy {
    explicit ExactCopy(const ByteVector& bytes)
        : data(std::make_unique<std::uint8_t[]>(bytes.size() + 1)), size(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    // The span borrows from this object, so the ExactCopy must outlive the decode calls that read
    // through it.
    ByteSpan span() const { return {data.get(), size}; }

    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
};

TEST(RecordValueWalk, ChosenValuesAreThoseOfTheDecodedRowForEveryRecord) {
    const RowDecoder decoder(std::make_shared<PatternRegistry>());
    // A damaged catalog: columns sharing an ordinal, one of each kind, and a second value of
    // the run left none.
    const std::vector<ColumnDefinition> shared_ordinals = {
        col("a", 0, ct::kInt),     col("b", 0, ct::kNVarChar, 10), col("c", 0, ct::kBit),
        col("d", 1, ct::kBigInt),  col("e", 2, ct::kBit),          col("f", 2, ct::kVarBinary),
        col("g", 3, ct::kTinyInt),
    };
    // An empty `chosen` stands for all values of the layout. Otherwise its numbers are value
    // positions and may repeat: in the second case value 18 goes to target 0, and value 15 goes to
    // both targets 2 and 5.
    const struct {
        const char* name;
        const std::vector<ColumnDefinition>& columns;
        std::vector<std::size_t> chosen;
    } cases[] = {
        {"every column in order", every_type(), {}},
        {"some columns, reordered and repeated", every_type(), {18, 0, 15, 13, 9, 15, 19, 7}},
        {"columns sharing ordinals", shared_ordinals, {}},
        {"columns sharing ordinals, the filled ones", shared_ordinals, {3, 1, 0}},
    };
    std::vector<ByteVector> records = every_type_records();
    // Four zero bytes, a bitmap byte, then 0 to 23 bytes of data. Bitmap 0x04 makes ordinal 2 null
    // in each third record. The data bytes run 1, 38, 75 and so on, wrapping at 256, so
    // neighbouring values differ and a misplaced read shows up.
    for (std::size_t size = 0; size < 24; ++size) {  // for the shared-ordinal table
        records.push_back(ByteBuilder().zeros(4).u8(size % 3 == 0 ? 0x04 : 0).get());
        for (std::size_t i = 0; i < size; ++i) {
            records.back().push_back(static_cast<std::uint8_t>(i * 37 + 1));
        }
    }
    // Each table is run over all the records, including those built for the other one, which gives
    // both further input that does not fit their layout.
    for (const auto& c : cases) {
        const TableDefinition table{"t", 100, c.columns, {}};
        const TableRowLayout layout(table);
        std::vector<std::size_t> chosen = c.chosen;
        if (chosen.empty()) {
            chosen.assign(layout.all_values().begin(), layout.all_values().end());
        }
        for (std::size_t r = 0; r < records.size(); ++r) {
            const ExactCopy record(records[r]);
            std::vector<std::string> expected;
            try {
                // When this call throws, nothing has been added to `expected` yet, so the handler
                // below fills it from the start.
                const domain::DecodedRow row = decoder.decode_row(layout, record.span());
                for (const std::size_t index : chosen) {
                    expected.push_back(describe(row.at(index).second));
                }
            } catch (const domain::DamagedValueException& error) {
                // The row raises for its first damaged value; a sink that keeps damaged rows
                // sees that value damaged, and every other value as a sound row gives it.
                DescribingSink whole(layout.all_values().size());
                // Walks all values, so target numbers equal value positions and `all` can be
                // indexed with the entries of `chosen`.
                decoder.decode_values(layout, record.span(), layout.all_values(), whole);
                const std::vector<std::string> all = whole.take();
                // The row path stops at its first damaged value, so its message has to name the
                // first column that the sink reports as damaged, in value order.
                const auto first = std::find_if(all.begin(), all.end(), [](const std::string& v) {
                    return v.starts_with("damaged ");
                });
                ASSERT_NE(first, all.end()) << c.name << ", record " << r;
                EXPECT_TRUE(std::string_view(error.what())
                                .starts_with("invalid .sdf structure: column " +
                                             first->substr(std::string("damaged ").size()) + ": "))
                    << error.what();
                // For a damaged row the expectation comes from the full walk, so the comparison
                // below checks that choosing, reordering or repeating columns does not change what
                // each one yields.
                for (const std::size_t index : chosen) {
                    expected.push_back(all.at(index));
                }
            }
            DescribingSink sink(chosen.size());
            decoder.decode_values(layout, record.span(), chosen, sink);
            EXPECT_EQ(sink.take(), expected) << c.name << ", record " << r;
        }
    }
}

TEST(RecordValueWalk, EveryStoredTypeReachesItsCallback) {
    const RowDecoder decoder(std::make_shared<PatternRegistry>());
    const TableDefinition table{"t", 100, every_type(), {}};
    const TableRowLayout layout(table);
    const ExactCopy record(every_type_records()[0]);
    DescribingSink sink(every_type().size());
    decoder.decode_values(layout, record.span(), layout.all_values(), sink);
    // Literal values, because the comparison with decoded rows would miss an error common to both
    // paths. They can be traced to every_type_record(): 0xFFFE is -2, the rowversion bytes appear
    // low byte first, and the last column is null although 42 is stored for it.
    EXPECT_EQ(sink.take(),
              (std::vector<std::string>{
                  "uint 200",
                  "int -2",
                  "int -2147483648",
                  "int 72623859790382856",
                  "double -1.5",
                  "double 6.25",
                  "money -123.4567",
                  "datetime 25932/150",
                  "guid 101112131415161718191a1b1c1d1e1f",
                  "numeric p9 s3 -987654321",
                  "text " + hex_of_text(std::string("abc")),
                  "bytes 010203",
                  "bytes 8877665544332211",
                  "bool true",
                  "bool false",
                  "text " + hex_of_text(std::string("h\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80z")),
                  "bytes 090807",
                  "lob text size 12",
                  "lob image size 5",
                  "none",
              }));
}

TEST(RecordValueWalk, FixedTextIsTrimmedOfItsPaddingOnlyWhenAsked) {
    const RowDecoder decoder(std::make_shared<PatternRegistry>());
    const TableDefinition table{"t", 100, every_type(), {}};
    const ByteVector stored = every_type_records()[0];
    const ByteVector abc = ByteBuilder().utf16("abc").get();
    // The position is searched for, not hard-coded, so it follows changes to the record layout.
    // The pattern must not occur earlier in the record than the nchar value.
    const auto at = std::search(stored.begin(), stored.end(), abc.begin(), abc.end());
    ASSERT_NE(at, stored.end());
    const std::size_t place = static_cast<std::size_t>(at - stored.begin());
    constexpr std::size_t kFixedText = 10;  // every_type()'s nchar(6) column
    struct Case {
        const char* stored;  // three UTF-16 characters
        const char* as_stored;
        const char* trimmed;
    };
    // Only trailing spaces count as padding: a leading space and a tab stay. A value made of
    // spaces alone becomes empty text, not null.
    for (const Case& c : {Case{"a  ", "a  ", "a"}, Case{"   ", "   ", ""}, Case{" b ", " b ", " b"},
                          Case{"ab\t", "ab\t", "ab\t"}, Case{"abc", "abc", "abc"}}) {
        ByteVector record = stored;
        const ByteVector text = ByteBuilder().utf16(c.stored).get();
        // Three characters replace three, so the record keeps its length and the offsets after
        // this field remain valid.
        std::copy(text.begin(), text.end(), record.begin() + static_cast<std::ptrdiff_t>(place));
        for (const FixedText fixed : {FixedText::kAsStored, FixedText::kTrimmed}) {
            // Trimming is a property of the layout; the same decoder and the same record bytes
            // serve both modes.
            const TableRowLayout layout(table, fixed);
            const ExactCopy copy(record);
            DescribingSink sink(every_type().size());
            decoder.decode_values(layout, copy.span(), layout.all_values(), sink);
            const std::vector<std::string> values = sink.take();
            const char* expected = fixed == FixedText::kTrimmed ? c.trimmed : c.as_stored;
            EXPECT_EQ(values[kFixedText], "text " + hex_of_text(std::string(expected))) << c.stored;
            // Variable text keeps its spaces: only the padding of fixed-width text is cut.
            EXPECT_EQ(values[15],
                      "text " + hex_of_text(std::string("h\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80z")));
        }
    }
}

// ---- the Arrow batch made from the sink ---------------------------------------------------

// The bytes of each buffer of a column of `length` values, by its Arrow type.
std::vector<ByteVector> column_buffers(const ColumnDefinition& column, const ArrowArray& array) {
    const application::ArrowColumnType type = application::arrow_column_type(column);
    const auto length = static_cast<std::size_t>(array.length);
    // An absent buffer becomes an empty vector. Arrow permits leaving out the validity bitmap when
    // there are no nulls, and this lets such a column be compared without reading through a null
    // pointer.
    auto bytes_of = [&](std::size_t buffer, std::size_t size) {
        const auto* data = static_cast<const std::uint8_t*>(array.buffers[buffer]);
        return data == nullptr ? ByteVector{} : ByteVector(data, data + size);
    };
    // One bit per value, rounded up to whole bytes: nine values take two. The unused bits of the
    // last byte are compared too, so both builders must leave them alike.
    std::vector<ByteVector> out = {bytes_of(0, (length + 7) / 8)};
    switch (type.layout) {
        case application::ArrowLayout::FixedWidth:
            out.push_back(bytes_of(1, length * type.value_width));
            break;
        case application::ArrowLayout::Boolean:
            out.push_back(bytes_of(1, (length + 7) / 8));
            break;
        case application::ArrowLayout::Variable32: {
            // A column of n values has n + 1 offsets, and the last one is the length of the data
            // buffer. It is read first because the array itself does not carry that size.
            std::int32_t end = 0;
            std::memcpy(&end, static_cast<const std::uint8_t*>(array.buffers[1]) + 4 * length, 4);
            out.push_back(bytes_of(1, 4 * (length + 1)));
            out.push_back(bytes_of(2, static_cast<std::size_t>(end)));
            break;
        }
        // As above, with eight-byte offsets.
        case application::ArrowLayout::Variable64: {
            std::int64_t end = 0;
            std::memcpy(&end, static_cast<const std::uint8_t*>(array.buffers[1]) + 8 * length, 8);
            out.push_back(bytes_of(1, 8 * (length + 1)));
            out.push_back(bytes_of(2, static_cast<std::size_t>(end)));
            break;
        }
    }
    return out;
}

TEST(RecordValueWalk, ArrowBatchFromRecordsEqualsTheOneFromDecodedRows) {
    const RowDecoder decoder(std::make_shared<PatternRegistry>());
    const TableDefinition table{"t", 100, every_type(), {}};
    const TableRowLayout layout(table);
    // Reverse order except for the last column, so a target number differs from its value position
    // nearly everywhere. Value 15, the text column, lands at target 3, which the check at the end
    // uses.
    const std::vector<std::size_t> chosen = {18, 17, 16, 15, 14, 13, 12, 11, 10, 9,
                                             8,  7,  6,  5,  4,  3,  2,  1,  0,  19};
    application::ArrowBatchBuilder from_records(table, chosen);
    application::ArrowBatchBuilder from_rows(table, chosen);
    for (const ByteVector& bytes : every_type_records()) {
        const ExactCopy record(bytes);
        try {
            // A trial decode whose result is dropped: it settles whether the record belongs in the
            // batches before either builder is touched.
            decoder.decode_row(layout, record.span());
        } catch (const domain::DamagedValueException&) {
            // A row with a damaged value is no row of a batch: it raises there too.
            application::ArrowBatchBuilder probe(table, chosen);
            // The probe is a throwaway builder because the exception can arrive after some columns
            // have taken their value. In from_records that would leave columns of unequal length.
            EXPECT_THROW(decoder.decode_values(layout, record.span(), chosen, probe),
                         domain::DamagedValueException);
            continue;
        }
        decoder.decode_values(layout, record.span(), chosen, from_records);
        // decode_values() supplies one value per column, and end_row() then completes the row. It
        // has to run once for each record that was walked.
        from_records.end_row();
        test::feed_row(from_rows, table, decoder.decode_row(layout, record.span()));
    }
    ArrowArray a{};
    ArrowArray b{};
    from_records.finish(&a);
    from_rows.finish(&b);
    // These two are assertions because the loop below indexes the children and sizes its buffer
    // reads by these lengths.
    ASSERT_EQ(a.length, b.length);
    ASSERT_EQ(a.n_children, static_cast<std::int64_t>(chosen.size()));
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const ColumnDefinition& column = table.columns[chosen[i]];
        EXPECT_EQ(a.children[i]->null_count, b.children[i]->null_count) << column.name;
        EXPECT_EQ(column_buffers(column, *a.children[i]), column_buffers(column, *b.children[i]))
            << column.name;
    }
    // The lone surrogate became U+FFFD in both.
    const ArrowArray& text = *a.children[3];
    // Offset 1 is the end of the first row's text, and that row comes from the first, undamaged
    // record. The text is 11 bytes: 1 + 2 + 4 + 3 + 1. DescribingSink shows the same surrogate as
    // ED A0 80, while the batch holds EF BF BD.
    std::int32_t end = 0;
    std::memcpy(&end, static_cast<const std::uint8_t*>(text.buffers[1]) + 4, 4);
    EXPECT_EQ(std::string(static_cast<const char*>(text.buffers[2]), static_cast<std::size_t>(end)),
              "h\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDz");
    // By the Arrow C data interface the consumer releases each exported array once, and releasing
    // the parent releases its children, so this must follow the last buffer read.
    a.release(&a);
    b.release(&b);
}

}  // namespace
}  // namespace sdf::parsing

namespace sdf::domain {
namespace {

TEST(InvalidSdfException, ContextKeepsTheErrorsType) {
    const NotAnSdfException not_an_sdf("not a database");
    const InvalidSdfException damaged("page 4 is damaged");
    // The cast gives both list elements one pointer type, so with_context() is called through the
    // base class and the more specific type has to survive that.
    for (const InvalidSdfException* error :
         {static_cast<const InvalidSdfException*>(&not_an_sdf), &damaged}) {
        try {
            // The new exception arrives as an exception pointer, and rethrowing it exposes its
            // dynamic type. The more derived handler stands first, since the base handler would
            // catch both.
            std::rethrow_exception(error->with_context(" (row 3 of table T)"));
        } catch (const NotAnSdfException& e) {
            // Comparing with the address of the original shows which error led here: if the plain
            // InvalidSdfException changed type, it would arrive in this handler and fail.
            EXPECT_EQ(error, &not_an_sdf);
            EXPECT_EQ(e.detail(), "not a database (row 3 of table T)");
        } catch (const InvalidSdfException& e) {
            EXPECT_EQ(error, &damaged);
            // The fixed lead-in of what() is taken from an exception with an empty message, so
            // this checks that the lead-in appears once and the context is added at the end,
            // without repeating its wording.
            EXPECT_EQ(std::string(e.what()), std::string(InvalidSdfException("").what()) +
                                                 "page 4 is damaged (row 3 of table T)");
        }
    }
}

}  // namespace
}  // namespace sdf::domain
