#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/bytes.h"
#include "domain/coding.h"
#include "domain/page_storage.h"

namespace sdf::parsing {

using domain::ByteSpan;

// The little-endian field readers of the whole format.
using domain::read_16_bytes;
using domain::read_f32;
using domain::read_f64;
using domain::read_i16;
using domain::read_i32;
using domain::read_i64;
using domain::read_u16;
using domain::read_u32;
using domain::read_u64;

// layout: docs/FORMAT.md, sections "Every other page: the page header" and
// "Data pages, slots and records"
//
// Every page starts with the same 16 bytes:
//
//   offset 0   u32       the page's checksum (domain/page_checksum.h), over the plain page; in
//                        an encrypted file also the page salt (the page key comes from the
//                        password and these bytes)
//   offset 4   u32       bits 0-19: the page's own logical id; bits 20-23: the page kind
//   offset 8   8 bytes   not interpreted
//
// The kind lives in the upper nibble of byte 6; the lower nibble of that byte holds bits 16-19
// of the own id, which are non-zero on every page whose logical id is 65536 or more (files
// beyond 256 MB). The kind is therefore read from the upper nibble only. In an encrypted file
// these 16 bytes are stored in plain; the rest of the page is encrypted unless the kind stays
// plain (see page_kind below).
namespace page_layout {
inline constexpr std::size_t kSaltOffset = 0;
inline constexpr std::size_t kSaltSize = 4;
inline constexpr std::size_t kOwnIdOffset = 4;
inline constexpr std::uint32_t kOwnIdMask = 0xFFFFF;
inline constexpr std::size_t kKindOffset = 6;
inline constexpr std::uint8_t kKindMask = 0xF0;
// u64: a sequence the engine raises each time it writes the page anew. Of several copies of a
// page under one logical id, the live one (the one the map names) holds the highest.
inline constexpr std::size_t kWriteSequenceOffset = 8;
inline constexpr std::size_t kPageHeaderSize = 16;
}  // namespace page_layout

// Page kinds: byte 6 of a page with its lower nibble (part of the own id) cleared.
namespace page_kind {
inline constexpr std::uint8_t kMapA = 0x10;
inline constexpr std::uint8_t kMapB = 0x20;
inline constexpr std::uint8_t kObjectRoot = 0x30;
inline constexpr std::uint8_t kData = 0x40;
inline constexpr std::uint8_t kLongValueData = 0x50;  // value bytes from offset 16
inline constexpr std::uint8_t kPageBitmap = 0x80;
inline constexpr std::uint8_t kLongValueIndex = 0x90;
// Kinds up to Map B (0x00, Map A and Map B) are stored whole in plain in an encrypted file.
constexpr bool stays_plain(std::uint8_t kind) {
    return kind <= kMapB;
}
}  // namespace page_kind

// A data page (kind 0x40):
//
//   offset 16            u8     owner tag: every fragment of one row lies on pages of one tag.
//                               It is the low byte of the u32 owner word there, whose bits
//                               0-19 hold the logical id of the owning object's root page
//                               (the table's, or the catalog's 1027) and bits 20-31 the free
//                               space of the page
//   offset 20            u32    low 12 bits: slot count N
//   offset 24 ...               record area; record offsets count from here
//   offset 4092 - 4*i    u32    slot directory entry i, growing down from the page end:
//                                 bits 0-11 record offset, 12-23 record size (with link word),
//                                 bit 24 free, bit 25 first fragment of a record
//
// A record is a u32 link word (0: no continuation; else bits 0-11 the slot of the next
// fragment and bits 12-31 the logical id of its page) followed by the fragment's payload.
namespace data_page {
inline constexpr std::size_t kOwnerTagOffset = 16;
inline constexpr std::size_t kOwnerWordOffset = 16;
inline constexpr std::uint32_t kOwnerIdMask = 0xFFFFF;
inline constexpr std::size_t kSlotCountOffset = 20;
inline constexpr std::uint32_t kSlotCountMask = 0xFFF;
inline constexpr std::size_t kRecordAreaOffset = 24;
inline constexpr std::size_t kSlotEntrySize = 4;
inline constexpr std::size_t kLastSlotEntryOffset = domain::kPageSize - kSlotEntrySize;
static_assert(kLastSlotEntryOffset == 4092);
inline constexpr std::size_t kMaxSlots = 1024;
inline constexpr std::size_t kLinkWordSize = 4;
inline constexpr std::uint32_t kSlotOffsetMask = 0xFFF;
inline constexpr unsigned kSlotSizeShift = 12;
inline constexpr std::uint32_t kSlotSizeMask = 0xFFF;
inline constexpr std::uint32_t kSlotFreeBit = 1u << 24;
inline constexpr std::uint32_t kSlotRecordStartBit = 1u << 25;
inline constexpr unsigned kLinkPageShift = 12;
inline constexpr std::uint32_t kLinkSlotMask = 0xFFF;
}  // namespace data_page

// One usable slot directory entry of a data page. Points into the page buffer; owns nothing.
struct PageSlot {
    std::size_t slot_index = 0;
    const std::uint8_t* payload_data = nullptr;
    std::size_t payload_size = 0;
    bool starts_record = false;
    bool has_continuation = false;
    std::uint32_t continuation_page = 0;  // logical page id
    std::size_t continuation_slot = 0;

    ByteSpan payload() const { return {payload_data, payload_size}; }
};

// Read-only view of one page's bytes. Made from a page handle it keeps the page readable for
// as long as it (or a copy) lives, and so do the slots parsed from it; made from bare bytes it
// relies on their owner.
class PageView {
public:
    explicit PageView(ByteSpan bytes) : bytes_(bytes) {}
    explicit PageView(domain::PageHandle page) : page_(std::move(page)), bytes_(page_.bytes()) {}

    ByteSpan bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    // Whether the page's checksum held when the storage read it (always, for bare bytes).
    bool checksum_ok() const { return page_.data() == nullptr || page_.checksum_ok(); }
    // The page kind (0x10, 0x20, ... 0x90), whatever the own id's high bits are.
    std::uint8_t kind() const;
    bool is_data_page() const;
    std::uint8_t owner_tag() const;
    // The low 20 bits of the word at offset 4.
    std::uint32_t own_logical_id() const;
    // The logical id of the root page of the object that owns this data page.
    std::uint32_t owner_id() const;
    // The page's write sequence (page_layout::kWriteSequenceOffset); 0 for a view too short.
    std::uint64_t write_sequence() const;
    // How many directory entries a data page has: its slot count, at most kMaxSlots; none when
    // the view is too short to hold a directory.
    std::size_t slot_count() const;
    // Directory entry `i` when it is usable and its free bit is `freed`; nothing otherwise (an
    // index at or past slot_count() included).
    std::optional<PageSlot> slot(std::size_t i, bool freed = false) const;
    // The usable slots of a data page, ascending slot index; unusable entries are dropped.
    std::vector<PageSlot> parse_slots() const;
    // The entries that carry the free bit but still describe a usable record: what a row
    // deleted by freeing its slot left behind, until its bytes are written over.
    std::vector<PageSlot> parse_freed_slots() const;

private:
    std::vector<PageSlot> parse_directory(bool freed) const;

    domain::PageHandle page_;
    ByteSpan bytes_;
};

// Read once per row of a walk, so inline.
inline std::size_t PageView::slot_count() const {
    using namespace data_page;
    // Pages from the storage are always whole; a shorter view has no usable directory.
    if (bytes_.size() < kLastSlotEntryOffset + kSlotEntrySize) {
        return 0;
    }
    return std::min<std::size_t>(read_u32(bytes_, kSlotCountOffset) & kSlotCountMask, kMaxSlots);
}

inline std::optional<PageSlot> PageView::slot(std::size_t i, bool freed) const {
    using namespace data_page;
    if (i >= slot_count()) {
        return std::nullopt;
    }
    const std::uint32_t entry = read_u32(bytes_, kLastSlotEntryOffset - kSlotEntrySize * i);
    if (((entry & kSlotFreeBit) != 0) != freed) {
        return std::nullopt;
    }
    const std::size_t size = (entry >> kSlotSizeShift) & kSlotSizeMask;
    if (size <= kLinkWordSize) {
        return std::nullopt;
    }
    const std::size_t start = kRecordAreaOffset + (entry & kSlotOffsetMask);
    if (start + size > bytes_.size()) {
        return std::nullopt;
    }
    const std::uint32_t link = read_u32(bytes_, start);
    return PageSlot{
        .slot_index = i,
        .payload_data = bytes_.data() + start + kLinkWordSize,
        .payload_size = size - kLinkWordSize,
        .starts_record = (entry & kSlotRecordStartBit) != 0,
        .has_continuation = link != 0,
        .continuation_page = link >> kLinkPageShift,
        .continuation_slot = link & kLinkSlotMask,
    };
}

// Lists of 20-bit entries packed three to a little-endian u64 word (low, middle, high; bits
// 60-63 unused), starting at a page offset `base`.
inline constexpr std::size_t kPackedEntriesPerWord = 3;
inline constexpr std::size_t kPackedWordSize = 8;
inline constexpr unsigned kPackedEntryBits = 20;
inline constexpr std::uint32_t kPackedEntryMask = 0xFFFFF;

// Byte offset just past the word holding entry i of a list at `base`.
constexpr std::size_t packed_word_end(std::size_t base, std::size_t i) {
    return base + kPackedWordSize * (i / kPackedEntriesPerWord) + kPackedWordSize;
}
// Entry i of the list at `base`; the caller has checked packed_word_end(base, i) <= size.
inline std::uint32_t read_packed_entry(ByteSpan bytes, std::size_t base, std::size_t i) {
    const std::uint64_t word =
        read_u64(bytes, base + kPackedWordSize * (i / kPackedEntriesPerWord));
    return static_cast<std::uint32_t>(word >> (kPackedEntryBits * (i % kPackedEntriesPerWord))) &
           kPackedEntryMask;
}
inline std::uint32_t read_packed_entry(const PageView& view, std::size_t base, std::size_t i) {
    return read_packed_entry(view.bytes(), base, i);
}

}  // namespace sdf::parsing
