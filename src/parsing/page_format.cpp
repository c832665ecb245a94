#include "parsing/page_format.h"

#include <algorithm>

namespace sdf::parsing {

std::uint8_t PageView::kind() const {
    // A view without byte 6 gives 0, which stays_plain() accepts, so decrypt_page_in_place()
    // checks the length before asking.
    return bytes_.size() > page_layout::kKindOffset
               ? static_cast<std::uint8_t>(bytes_[page_layout::kKindOffset] &
                                           page_layout::kKindMask)
               : 0;
}

bool PageView::is_data_page() const {
    return kind() == page_kind::kData;
}

std::uint8_t PageView::owner_tag() const {
    return bytes_.size() > data_page::kOwnerTagOffset ? bytes_[data_page::kOwnerTagOffset] : 0;
}

std::uint32_t PageView::owner_id() const {
    if (bytes_.size() < data_page::kOwnerWordOffset + 4) {
        return 0;
    }
    return read_u32(bytes_, data_page::kOwnerWordOffset) & data_page::kOwnerIdMask;
}

std::uint64_t PageView::write_sequence() const {
    if (bytes_.size() < page_layout::kWriteSequenceOffset + 8) {
        return 0;
    }
    return read_u64(bytes_, page_layout::kWriteSequenceOffset);
}

std::uint32_t PageView::own_logical_id() const {
    if (bytes_.size() < page_layout::kOwnIdOffset + 4) {
        return 0;
    }
    // The mask drops the kind bits: 0x00410002 gives id 0x10002, while kind() gives 0x40.
    return read_u32(bytes_, page_layout::kOwnIdOffset) & page_layout::kOwnIdMask;
}

std::vector<PageSlot> PageView::parse_slots() const {
    return parse_directory(false);
}

std::vector<PageSlot> PageView::parse_freed_slots() const {
    return parse_directory(true);
}

std::vector<PageSlot> PageView::parse_directory(bool freed) const {
    std::vector<PageSlot> slots;
    const std::size_t count = slot_count();
    slots.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Rejected entries leave gaps, so a position in the result may differ from its slot_index.
        if (const std::optional<PageSlot> found = slot(i, freed)) {
            slots.push_back(*found);
        }
    }
    return slots;
}

}  // namespace sdf::parsing
