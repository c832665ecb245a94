#pragma once

// Test helpers shared by the parsing tests: an in-memory IPageStorage over whole 4096-byte pages
// that counts reads, and small writers that lay out fields, packed 20-bit entries, slot
// directory entries and records inside a page.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include "domain/bytes.h"
#include "domain/coding.h"
#include "domain/page_storage.h"
#include "parsing/page_format.h"

namespace sdf::test {

using domain::kPageSize;
using MutablePage = std::span<std::uint8_t>;

// Pages start zero-filled; tests write into them through page(n) before handing the storage to
// the code under test. Page buffers never move and live as long as the storage. Read-ahead hints
// are recorded, not acted on.
class FakePageStorage : public domain::IPageStorage {
public:
    explicit FakePageStorage(std::size_t page_count = 0) {
        for (std::size_t i = 0; i < page_count; ++i) {
            add_page();
        }
    }

    std::uint64_t page_count() const override { return pages_.size(); }

    domain::PageHandle read_page(std::uint64_t page_number) override {
        if (page_number >= pages_.size()) {
            throw std::out_of_range("page number past the end of the fake storage");
        }
        {
            const std::lock_guard lock(*counts_mutex_);
            ++total_reads_;
            ++reads_per_page_[page_number];
        }
        if (failing_checksums_.contains(page_number)) {
            return domain::PageHandle(std::shared_ptr<const std::uint8_t>(
                                          std::shared_ptr<void>(), pages_[page_number]->data()),
                                      false);
        }
        return domain::PageHandle::unowned(pages_[page_number]->data());
    }

    // Hands page n out as a page whose checksum failed when it was read, as a verifying storage
    // does for a damaged page.
    void fail_checksum(std::uint64_t page_number) { failing_checksums_.insert(page_number); }

    void read_ahead(std::span<const std::uint64_t> pages) override {
        const std::lock_guard lock(*counts_mutex_);
        read_ahead_hints_.emplace_back(pages.begin(), pages.end());
    }
    const std::vector<std::vector<std::uint64_t>>& read_ahead_hints() const {
        return read_ahead_hints_;
    }

    // With serve_walk_pages(true), a walk's read_for_walk is served (its pages handed out, not
    // counted as reads) as a storage that reads pages for a walk does; else it is the read-ahead
    // hint it is by default. The hint is recorded either way.
    void serve_walk_pages(bool serve) { serves_walk_pages_ = serve; }
    void read_for_walk(std::span<const std::uint64_t> pages,
                       std::span<domain::PageHandle> out) override {
        read_ahead(pages);
        if (!serves_walk_pages_) {
            return;
        }
        for (std::size_t i = 0; i < pages.size() && i < out.size(); ++i) {
            if (pages[i] < pages_.size()) {
                out[i] = domain::PageHandle::unowned(pages_[pages[i]]->data());
            }
        }
    }

    // Appends a zero-filled page and returns its number.
    std::size_t add_page() {
        pages_.push_back(std::make_unique<std::array<std::uint8_t, kPageSize>>());
        pages_.back()->fill(0);
        return pages_.size() - 1;
    }

    // Writable bytes of page n (not counted as a read).
    MutablePage page(std::size_t n) { return {pages_.at(n)->data(), kPageSize}; }

    std::size_t read_count() const { return total_reads_; }
    std::size_t read_count(std::uint64_t page_number) const {
        const auto it = reads_per_page_.find(page_number);
        return it == reads_per_page_.end() ? 0 : it->second;
    }
    void reset_read_counts() {
        total_reads_ = 0;
        reads_per_page_.clear();
    }

private:
    std::vector<std::unique_ptr<std::array<std::uint8_t, kPageSize>>> pages_;
    std::size_t total_reads_ = 0;
    std::map<std::uint64_t, std::size_t> reads_per_page_;
    std::vector<std::vector<std::uint64_t>> read_ahead_hints_;
    std::set<std::uint64_t> failing_checksums_;
    bool serves_walk_pages_ = false;
    // Reads may come from several threads at once (a parallel walk): the counts and hints they
    // leave are kept under a lock (held by pointer, so that the fake stays movable). The pages
    // themselves are only read.
    std::unique_ptr<std::mutex> counts_mutex_ = std::make_unique<std::mutex>();
};

// ---- little-endian field writers ------------------------------------------------------------

inline void put_u8(MutablePage page, std::size_t offset, std::uint8_t value) {
    page[offset] = value;
}
inline void put_u16(MutablePage page, std::size_t offset, std::uint16_t value) {
    domain::store_le16(page.data() + offset, value);
}
inline void put_u32(MutablePage page, std::size_t offset, std::uint32_t value) {
    domain::store_le32(page.data() + offset, value);
}
inline void put_u64(MutablePage page, std::size_t offset, std::uint64_t value) {
    domain::store_le64(page.data() + offset, value);
}
inline void put_bytes(MutablePage page, std::size_t offset, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Sets entry i of the packed 20-bit list at `base`, keeping the word's other two entries.
inline void put_packed_entry(MutablePage page, std::size_t base, std::size_t i,
                             std::uint32_t value) {
    const std::size_t word_offset =
        base + parsing::kPackedWordSize * (i / parsing::kPackedEntriesPerWord);
    std::uint64_t word = domain::load_le64(page.data() + word_offset);
    const unsigned shift = parsing::kPackedEntryBits * (i % parsing::kPackedEntriesPerWord);
    word &= ~(std::uint64_t{parsing::kPackedEntryMask} << shift);
    word |= std::uint64_t{value & parsing::kPackedEntryMask} << shift;
    domain::store_le64(page.data() + word_offset, word);
}

// ---- page header --------------------------------------------------------------------------

// The kind nibble of byte 6; its low nibble (bits 16-19 of the own id) is kept.
inline void set_page_kind(MutablePage page, std::uint8_t kind) {
    std::uint8_t& byte = page[parsing::page_layout::kKindOffset];
    byte = static_cast<std::uint8_t>((byte & ~parsing::page_layout::kKindMask) | kind);
}
// Writes the low 20 bits of the word at offset 4. Bits 16-19 of the id are the low nibble of the
// kind byte (offset 6): set the id before the kind when the id is 0x10000 or more.
inline void set_own_logical_id(MutablePage page, std::uint32_t id) {
    std::uint32_t word = domain::load_le32(page.data() + parsing::page_layout::kOwnIdOffset);
    word = (word & ~parsing::page_layout::kOwnIdMask) | (id & parsing::page_layout::kOwnIdMask);
    put_u32(page, parsing::page_layout::kOwnIdOffset, word);
}

// ---- data pages ---------------------------------------------------------------------------

inline constexpr std::uint32_t kSlotFree = parsing::data_page::kSlotFreeBit;
inline constexpr std::uint32_t kSlotStart = parsing::data_page::kSlotRecordStartBit;

// Link word pointing at slot `slot` of the page with logical id `page_id`.
constexpr std::uint32_t link_word(std::uint32_t page_id, std::uint32_t slot) {
    return (page_id << parsing::data_page::kLinkPageShift) | slot;
}

// Kind 0x40, the owner tag, and an empty slot directory.
inline void init_data_page(MutablePage page, std::uint8_t owner_tag = 0) {
    set_page_kind(page, parsing::page_kind::kData);
    put_u8(page, parsing::data_page::kOwnerTagOffset, owner_tag);
    put_u32(page, parsing::data_page::kSlotCountOffset, 0);
}

// The whole u32 at offset 20 (low 12 bits are the slot count).
inline void set_slot_count(MutablePage page, std::uint32_t count_word) {
    put_u32(page, parsing::data_page::kSlotCountOffset, count_word);
}
inline std::uint32_t slot_count(MutablePage page) {
    const std::uint32_t word =
        domain::load_le32(page.data() + parsing::data_page::kSlotCountOffset);
    return word & parsing::data_page::kSlotCountMask;
}

// Raw directory entry i (i < 1024).
inline void put_slot_entry_raw(MutablePage page, std::size_t i, std::uint32_t entry) {
    put_u32(page, parsing::data_page::kLastSlotEntryOffset - parsing::data_page::kSlotEntrySize * i,
            entry);
}
// Directory entry i: record offset (from page offset 24), record size (with link word), and
// flag bits (kSlotFree, kSlotStart, or any raw upper bits).
inline void put_slot_entry(MutablePage page, std::size_t i, std::uint32_t record_offset,
                           std::uint32_t record_size, std::uint32_t flags) {
    put_slot_entry_raw(page, i,
                       (record_offset & parsing::data_page::kSlotOffsetMask) |
                           ((record_size & parsing::data_page::kSlotSizeMask)
                            << parsing::data_page::kSlotSizeShift) |
                           flags);
}

// Writes a record (link word + payload) at `record_offset` and points directory entry `slot` at
// it. Raises the slot count to slot + 1 if it is lower. Does not check for overlaps.
inline void put_record(MutablePage page, std::size_t slot, std::uint32_t record_offset,
                       std::span<const std::uint8_t> payload, std::uint32_t link = 0,
                       std::uint32_t flags = kSlotStart) {
    const std::size_t at = parsing::data_page::kRecordAreaOffset + record_offset;
    put_u32(page, at, link);
    put_bytes(page, at + parsing::data_page::kLinkWordSize, payload);
    put_slot_entry(page, slot, record_offset,
                   static_cast<std::uint32_t>(payload.size() + parsing::data_page::kLinkWordSize),
                   flags);
    if (slot_count(page) < slot + 1) {
        set_slot_count(page, static_cast<std::uint32_t>(slot + 1));
    }
}

// Appends a record after every record already in the directory, in the next slot; returns its
// slot index.
inline std::size_t append_record(MutablePage page, std::span<const std::uint8_t> payload,
                                 std::uint32_t link = 0, std::uint32_t flags = kSlotStart) {
    using namespace parsing::data_page;
    const std::size_t slot = slot_count(page);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < slot && i < kMaxSlots; ++i) {
        const std::uint32_t e =
            domain::load_le32(page.data() + kLastSlotEntryOffset - kSlotEntrySize * i);
        const std::uint32_t end = (e & kSlotOffsetMask) + ((e >> kSlotSizeShift) & kSlotSizeMask);
        next = std::max(next, end);
    }
    if (kRecordAreaOffset + next + kLinkWordSize + payload.size() >
        kLastSlotEntryOffset - kSlotEntrySize * slot) {
        throw std::length_error("append_record: record does not fit in the page");
    }
    put_record(page, slot, next, payload, link, flags);
    return slot;
}

}  // namespace sdf::test
