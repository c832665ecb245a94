/*
 * Checks page decoding at three levels: little-endian field reads, 20-bit entries packed three to
 * a 64-bit word, and the header fields and slot directory seen through PageView. The page tests
 * fill a page in FakePageStorage with the test helpers, wrap read_page(0) in a PageView and
 * compare the result. The storage has to outlive the parsed slots, which point into its bytes.
 * put_slot_entry leaves the slot count alone, so its callers set the count themselves, whereas
 * append_record and put_record raise it.
 */
#include "parsing/page_format.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "domain/coding.h"
#include "fake_page_storage.h"

namespace sdf::parsing {
namespace {

using test::FakePageStorage;
using test::kSlotFree;
using test::kSlotStart;

std::vector<std::size_t> slot_indices(const std::vector<PageSlot>& slots) {
    std::vector<std::size_t> indices;
    for (const PageSlot& slot : slots) {
        indices.push_back(slot.slot_index);
    }
    return indices;
}

TEST(PageFormatFieldReaders, ReadLittleEndianValues) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte is one more than its offset, so expected values can be read off the position:
        // offset 2 holds 03 04 05 06, which is 0x06050403 in little-endian order.
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    const ByteSpan span(bytes);
    EXPECT_EQ(read_u16(span, 1), 0x0302u);
    EXPECT_EQ(read_u32(span, 2), 0x06050403u);
    EXPECT_EQ(read_u64(span, 0), 0x0807060504030201ull);
    // Signed fields are two's complement in the same byte order, whatever the host's.
    const std::array<std::uint8_t, 8> negative{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
    EXPECT_EQ(read_i16(ByteSpan(negative), 0), -2);
    EXPECT_EQ(read_i32(ByteSpan(negative), 0), -2);
    EXPECT_EQ(read_i64(ByteSpan(negative), 0), static_cast<std::int64_t>(0x80FFFFFFFFFFFFFEull));
    EXPECT_EQ(read_i16(span, 1), 0x0302);
    const auto sixteen = read_16_bytes(span, 3);
    EXPECT_EQ(sixteen.front(), 4);
    EXPECT_EQ(sixteen.back(), 19);

    const float f = -1.5f;
    const double d = 1234.0625;
    // These stores overwrite bytes 5-8 and 11-18, so the checks that rely on the counting pattern
    // have to come first.
    domain::store_le32(bytes.data() + 5, std::bit_cast<std::uint32_t>(f));
    domain::store_le64(bytes.data() + 11, std::bit_cast<std::uint64_t>(d));
    EXPECT_EQ(read_f32(span, 5), -1.5f);
    EXPECT_EQ(read_f64(span, 11), 1234.0625);
}

TEST(PageFormatPackedEntries, ThreeEntriesPerWordLowMiddleHigh) {
    std::array<std::uint8_t, 40> bytes{};
    // Word at base 8: entries 0x12345, 0xABCDE, 0xFFFFF, and the four unused top bits set.
    const std::uint64_t word =
        0x12345ull | (0xABCDEull << 20) | (0xFFFFFull << 40) | (0xFull << 60);
    domain::store_le64(bytes.data() + 8, word);
    const std::uint64_t next = 7;
    domain::store_le64(bytes.data() + 16, next);
    const ByteSpan span(bytes);
    EXPECT_EQ(read_packed_entry(span, 8, 0), 0x12345u);
    EXPECT_EQ(read_packed_entry(span, 8, 1), 0xABCDEu);
    EXPECT_EQ(read_packed_entry(span, 8, 2), 0xFFFFFu);
    EXPECT_EQ(read_packed_entry(span, 8, 3), 7u);

    EXPECT_EQ(packed_word_end(8, 0), 16u);
    EXPECT_EQ(packed_word_end(8, 2), 16u);
    EXPECT_EQ(packed_word_end(8, 3), 24u);
    // The last entries of a 4096-byte page at base 16: slot 1529 is in the word ending at 4096.
    EXPECT_EQ(packed_word_end(16, 1529), 4096u);
    EXPECT_GT(packed_word_end(16, 1530), 4096u);
}

TEST(PageFormatPackedEntries, WriterHelperKeepsNeighbours) {
    FakePageStorage storage(1);
    // With base 24, indices 3 to 5 share the word at bytes 32-39. Entry 4 starts with all its bits
    // set, so the later write of 0x54321 has to clear old bits; merely OR-ing it in would read
    // back as 0xFFFFF.
    test::put_packed_entry(storage.page(0), 24, 4, 0xFFFFF);
    test::put_packed_entry(storage.page(0), 24, 3, 0x1);
    test::put_packed_entry(storage.page(0), 24, 5, 0x2);
    test::put_packed_entry(storage.page(0), 24, 4, 0x54321);
    const PageView view(storage.read_page(0));
    EXPECT_EQ(read_packed_entry(view, 24, 3), 0x1u);
    EXPECT_EQ(read_packed_entry(view, 24, 4), 0x54321u);
    EXPECT_EQ(read_packed_entry(view, 24, 5), 0x2u);
}

TEST(PageFormatPageView, HeaderFields) {
    FakePageStorage storage(1);
    auto page = storage.page(0);
    test::set_own_logical_id(page, 0xABCD);
    test::set_page_kind(page, 0x41);
    test::put_u8(page, 16, 0x7E);
    const PageView view(storage.read_page(0));
    // Byte 6 is bits 16-23 of the id word: its low nibble is the id's top four bits, so a data
    // page whose logical id is 0x1ABCD carries 0x41 there and is still a data page.
    EXPECT_EQ(view.kind(), page_kind::kData);
    EXPECT_TRUE(view.is_data_page());
    EXPECT_EQ(view.own_logical_id(), 0x1ABCDu);
    EXPECT_EQ(view.owner_tag(), 0x7E);

    // The view was built before this write and still has to report the new kind, so it must read
    // the page bytes on demand.
    test::set_page_kind(page, 0x51);
    EXPECT_EQ(view.kind(), 0x50);
    EXPECT_FALSE(view.is_data_page());
}

// One directory entry in slot 0; whether parse_slots keeps it and with what payload size.
struct SlotCase {
    const char* what;
    // Counted from the end of the 24-byte page header.
    std::uint32_t offset;
    // Covers the 4-byte link word as well as the payload, so 10 means 6 payload bytes and 4 means
    // none.
    std::uint32_t size;
    std::uint32_t flags;
    bool kept;
    std::size_t payload_size;
    bool starts_record;
};

TEST(PageFormatParseSlots, SingleEntryBounds) {
    // The page-end rows work out as header + offset + size: 24 + 3972 + 100 = 4096 is kept, 24 +
    // 3973 + 100 = 4097 is dropped. The kept record overlaps directory entry 0 in the last four
    // bytes, so the limit is the page end, not the start of the directory.
    const SlotCase cases[] = {
        {"size 4 has no payload", 0, 4, kSlotStart, false, 0, false},
        {"size 5 has one payload byte", 0, 5, kSlotStart, true, 1, true},
        {"size 0", 0, 0, kSlotStart, false, 0, false},
        {"ends exactly at the page end", 4096 - 24 - 100, 100, kSlotStart, true, 96, true},
        {"one byte past the page end", 4096 - 24 - 99, 100, kSlotStart, false, 0, false},
        {"largest offset and size", 0xFFF, 0xFFF, kSlotStart, false, 0, false},
        {"free bit drops a valid entry", 0, 10, kSlotStart | kSlotFree, false, 0, false},
        {"no record-start bit is still a slot", 0, 10, 0, true, 6, false},
        {"uninterpreted bits 26-31 ignored", 0, 10, kSlotStart | 0xFC000000u, true, 6, true},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakePageStorage storage(1);
        auto page = storage.page(0);
        test::set_slot_count(page, 1);
        test::put_slot_entry(page, 0, c.offset, c.size, c.flags);
        const auto slots = PageView(storage.read_page(0)).parse_slots();
        // Has to be an ASSERT because slots[0] is read below; a failure ends the whole test, so
        // later rows do not run.
        ASSERT_EQ(slots.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(slots[0].slot_index, 0u);
            EXPECT_EQ(slots[0].payload_size, c.payload_size);
            EXPECT_EQ(slots[0].starts_record, c.starts_record);
            // Compares addresses, not contents: the payload must lie in the stored page itself,
            // just past the link word.
            EXPECT_EQ(slots[0].payload_data, page.data() + 24 + c.offset + 4);
        }
    }
}

TEST(PageFormatParseSlots, EmptyDirectory) {
    FakePageStorage storage(1);
    test::init_data_page(storage.page(0));
    // Leftover entries beyond the count are not read.
    test::put_slot_entry(storage.page(0), 0, 0, 10, kSlotStart);
    EXPECT_TRUE(PageView(storage.read_page(0)).parse_slots().empty());
}

TEST(PageFormatParseSlots, LinkWordAndPayload) {
    FakePageStorage storage(1);
    auto page = storage.page(0);
    test::init_data_page(page);
    const std::vector<std::uint8_t> a{1, 2, 3};
    const std::vector<std::uint8_t> b{9};
    test::append_record(page, a);
    // The low 12 bits of a link word are the slot and the bits above them the page: 0x1003 is page
    // 1, slot 3.
    test::append_record(page, b, 0x1003);
    test::append_record(page, b, test::link_word(0xFFFFF, 0xFFF));
    const auto slots = PageView(storage.read_page(0)).parse_slots();
    ASSERT_EQ(slots.size(), 3u);

    EXPECT_FALSE(slots[0].has_continuation);
    EXPECT_EQ(slots[0].continuation_page, 0u);
    EXPECT_EQ(slots[0].continuation_slot, 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(slots[0].payload().begin(), slots[0].payload().end()), a);

    EXPECT_TRUE(slots[1].has_continuation);
    EXPECT_EQ(slots[1].continuation_page, 1u);
    EXPECT_EQ(slots[1].continuation_slot, 3u);
    EXPECT_EQ(slots[1].payload()[0], 9);

    EXPECT_EQ(slots[2].continuation_page, 0xFFFFFu);
    EXPECT_EQ(slots[2].continuation_slot, 0xFFFu);
}

TEST(PageFormatParseSlots, DroppedEntriesLeaveGapsInAscendingIndices) {
    FakePageStorage storage(1);
    auto page = storage.page(0);
    test::put_slot_entry(page, 0, 0, 8, kSlotStart);
    test::put_slot_entry(page, 1, 8, 8, kSlotFree | kSlotStart);
    test::put_slot_entry(page, 2, 16, 4, kSlotStart);
    test::put_slot_entry(page, 3, 20, 8, 0);
    test::set_slot_count(page, 4);
    // Slot 3 comes second in the result, so a position in the returned vector must not be taken
    // for a slot index.
    EXPECT_EQ(slot_indices(PageView(storage.read_page(0)).parse_slots()),
              (std::vector<std::size_t>{0, 3}));
}

TEST(PageFormatParseSlots, CountUsesLowTwelveBitsOnly) {
    FakePageStorage storage(1);
    auto page = storage.page(0);
    test::put_slot_entry(page, 0, 0, 8, kSlotStart);
    test::put_slot_entry(page, 1, 8, 8, kSlotStart);
    // A valid entry, so it would turn up in the result if the upper count bits were not masked
    // off.
    test::put_slot_entry(page, 2, 16, 8, kSlotStart);
    // Upper 20 bits set; the count is 2, so entry 2 is not read.
    test::set_slot_count(page, 0xFFFFF002u);
    EXPECT_EQ(slot_indices(PageView(storage.read_page(0)).parse_slots()),
              (std::vector<std::size_t>{0, 1}));
}

TEST(PageFormatParseSlots, CountAboveDirectoryCapacityStopsAtEntry1023) {
    // With the largest count, entries 0 .. 1023 cover the whole page; entry 1023 is bytes 0-3
    // and entry 1024 would start before the page. Only entries 0 and 1023 hold records here;
    // every other entry reads as size 0 (zeros, the count word, the record bytes).
    FakePageStorage storage(1);
    auto page = storage.page(0);
    // Asks for 4095 entries where only 4096 / 4 = 1024 fit. The page header is scanned as entries
    // too, so other header values written here could appear as extra slots.
    test::set_slot_count(page, 0xFFF);
    const std::vector<std::uint8_t> payload{0xAA};
    test::put_record(page, 0, 200, payload, 0, kSlotStart);
    test::put_record(page, 1023, 100, payload, 0, kSlotStart);
    test::set_slot_count(page, 0xFFF);  // put_record only ever raises the count
    const auto slots = PageView(storage.read_page(0)).parse_slots();
    EXPECT_EQ(slot_indices(slots), (std::vector<std::size_t>{0, 1023}));
}

}  // namespace
}  // namespace sdf::parsing
